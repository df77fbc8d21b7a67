#pragma once
// Message rows. A message's position in its conversation (`seq`) lives only in the table: lists are
// always in `seq` order, so messages written within one second keep the order they were written in.
// Each call takes the database lock for its own statements; any thread may call; all block.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/chat.h>

#include <storage/database.h>

namespace quelvarn::storage {

using core::ChatMessage;
using core::Role;

// In `seq` order; an unknown conversation has none. A row that cannot be read fails the whole call.
[[nodiscard]] Result<std::vector<ChatMessage>> load_messages(Database& database, std::string_view conversation_id);

// Validates the content, checks the conversation (NotFound "conversation {id}"), then stores the
// message at the next position and touches the conversation's `updated_at`, all in one transaction:
// on any failure nothing of the message is kept.
[[nodiscard]] Result<ChatMessage> append_message(Database& database, std::string_view conversation_id, Role role,
                                                 std::string_view content);

// The user's message of a chat turn: append_message's checks and writes, and in the same transaction a
// conversation still called by a placeholder title (core::is_placeholder_title: "New chat" or "Neuer Chat")
// named after the message (core::title_from_message), so a turn costs one flush to disk. Answers the
// message and the conversation as stored.
struct SentMessage {
    ChatMessage message;
    core::Conversation conversation;
};
[[nodiscard]] Result<SentMessage> append_sent_message(Database& database, std::string_view conversation_id,
                                                      std::string_view content);

// A new conversation and its messages (at positions 1, 2, …), all stamped now and stored in one
// transaction, as an import needs: the title and every content are validated first, and on any failure
// nothing is kept.
struct NewMessage {
    Role role;
    std::string_view content;
};
[[nodiscard]] Result<core::Conversation> insert_conversation_with_messages(Database& database, std::string_view title,
                                                                           std::optional<std::string> const& model_id,
                                                                           std::span<NewMessage const> messages);

// NotFound "message {id}" when there is no such row (for both).
[[nodiscard]] Result<ChatMessage> get_message(Database& database, std::string_view id);
[[nodiscard]] Status delete_message(Database& database, std::string_view id);

// Editing: deletes the message and every later one of its conversation and stores a new user
// message with `content` (validated, fresh id) at the same position, in one transaction.
[[nodiscard]] Result<ChatMessage> replace_messages_from(Database& database, std::string_view message_id,
                                                        std::string_view content);
// Regenerating: deletes the message and every later one in one transaction; returns how many went.
[[nodiscard]] Result<std::int64_t> delete_messages_from(Database& database, std::string_view message_id);

} // namespace quelvarn::storage
