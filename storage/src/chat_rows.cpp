#include "chat_rows.h"

namespace quelvarn::storage {

// Each column goes into a local first: a failure returned from inside a braced initializer would
// skip the destruction of the members already built (a GCC statement-expression limitation).
Result<core::Conversation> conversation_from_row(Statement const& row) {
    auto id = TRY(row.text(0));
    auto title = TRY(row.text(1));
    auto model_id = TRY(row.optional_text(2));
    auto created_at = TRY(row.integer(3));
    auto updated_at = TRY(row.integer(4));
    return core::Conversation{std::move(id), std::move(title), std::move(model_id), created_at, updated_at};
}

Result<core::ChatMessage> message_from_row(Statement const& row) {
    auto id = TRY(row.text(0));
    auto conversation_id = TRY(row.text(1));
    auto role_name = TRY(row.text(2));
    auto role = TRY(core::parse_role(role_name));
    auto content = TRY(row.text(3));
    auto error_code = TRY(row.optional_text(4));
    auto created_at = TRY(row.integer(5));
    return core::ChatMessage{std::move(id), std::move(conversation_id), role, std::move(content),
                             created_at,    std::move(error_code)};
}

} // namespace quelvarn::storage
