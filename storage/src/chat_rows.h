#pragma once
// Rows of the chat tables as records.

#include <core/chat.h>

#include "statement.h"

namespace quelvarn::storage {

// From the columns id, title, model_id, created_at, updated_at (in this order, from the first).
[[nodiscard]] Result<core::Conversation> conversation_from_row(Statement const& row);
// From the columns id, conversation_id, role, content, error_code, created_at.
[[nodiscard]] Result<core::ChatMessage> message_from_row(Statement const& row);

// Inserts the conversation's row on a connection whose lock the caller holds.
[[nodiscard]] Status insert_conversation_row(sqlite3* handle, core::Conversation const& conversation);

} // namespace quelvarn::storage
