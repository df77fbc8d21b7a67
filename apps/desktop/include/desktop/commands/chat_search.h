#pragma once
// search_conversations: conversations whose title or messages hold a text, each with an excerpt
// around the earliest matching message. Runs on the blocking pool; blocks on the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>
#include <core/json.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

struct ConversationHit {
    core::Conversation conversation;
    std::string excerpt;
    bool matched_title = false;
};

core::OrderedJson conversation_hit_to_json(ConversationHit const& hit);

// Up to 160 characters of `hit` around the first case-insensitive occurrence of `query`, with "…"
// where text was cut off; the first 160 characters when the lower-cased text does not hold it.
std::string search_excerpt(std::string_view hit, std::string_view query);

// The trimmed query must hold 1 to 200 characters; the limit defaults to 50 and is held to 1..200.
[[nodiscard]] core::Result<std::vector<ConversationHit>>
search_conversations(state::AppState& state, std::string_view query, std::optional<std::uint32_t> limit);

ArgResult<BlockingBody> search_conversations_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
