#pragma once
// The conversation search: conversations whose title or messages hold a text, each with an excerpt
// around the earliest matching message. Blocks on the database lock; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>
#include <core/json.h>

#include <storage/database.h>

namespace quelvarn::storage {

struct ConversationHit {
    core::Conversation conversation;
    std::string excerpt;
    bool matched_title = false;
};

core::OrderedJson conversation_hit_to_json(ConversationHit const& hit);

// Up to 160 characters of `hit` around the first case-insensitive occurrence of `query`, with "…"
// where text was cut off; the first 160 characters when the lower-cased text does not hold it.
std::string search_excerpt(std::string_view hit, std::string_view query);

// The trimmed query must hold 1 to 200 characters (InvalidInput "the search is empty", "a search may
// be at most 200 characters"); the limit defaults to 50 and is held to 1..200.
[[nodiscard]] Result<std::vector<ConversationHit>> search_conversations(Database& database, std::string_view query,
                                                                        std::optional<std::uint32_t> limit);

} // namespace quelvarn::storage
