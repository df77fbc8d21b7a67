#pragma once
// Conversation rows: create, read, rename, re-model, list, delete and search. Each call takes the
// database lock for its own statements; any thread may call; all block on the database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>

#include <storage/database.h>

namespace quelvarn::storage {

using core::Conversation;

// NotFound "conversation {id}" when there is no such row.
[[nodiscard]] Result<Conversation> get_conversation(Database& database, std::string_view id);
// The title goes through validate_title before the database is touched.
[[nodiscard]] Result<Conversation> insert_conversation(Database& database, std::string_view title);
// Both return the conversation as read back after the change (which may already show a later one). A
// model id longer than any installed model's is refused before the database is touched.
[[nodiscard]] Result<Conversation> update_conversation_title(Database& database, std::string_view id,
                                                             std::string_view title);
[[nodiscard]] Result<Conversation> update_conversation_model(Database& database, std::string_view id,
                                                             std::optional<std::string> const& model_id);
// Most recently changed first (then newest created, then highest id).
[[nodiscard]] Result<std::vector<Conversation>> list_conversations(Database& database);
// Its messages go with it (foreign-key cascade). NotFound "conversation {id}" when nothing was deleted.
[[nodiscard]] Status delete_conversation(Database& database, std::string_view id);

// Search: the query matches literally (case-insensitive for ASCII letters) in a title or a message.
struct ConversationSearchRow {
    Conversation conversation;
    std::optional<std::string> hit; // the earliest matching message's content, if any
    bool title_match = false;
};

// `text` with every `character` preceded by a backslash.
std::string escape_like_char(std::string_view text, char character);
// The LIKE pattern (used with ESCAPE '\') that finds `query` anywhere: backslash, "%" and "_"
// escaped, "%" around.
std::string like_pattern(std::string_view query);
// 0 becomes 1, more than 200 becomes 200.
std::uint32_t clamp_search_limit(std::uint32_t limit);
// The conversations matching the (already trimmed and checked) query, most recently changed first.
[[nodiscard]] Result<std::vector<ConversationSearchRow>>
search_conversation_rows(Database& database, std::string_view query, std::uint32_t limit);

} // namespace quelvarn::storage
