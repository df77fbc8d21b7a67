#include <core/chat.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/text.h>

namespace quelvarn::core {

namespace {

Result<std::string> validate_text(std::string_view text, std::string_view what, std::size_t limit) {
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return fail(CoreError::invalid_input(fmt::format("{} must not be empty", what)));
    if (scalar_count(trimmed) > limit)
        return fail(CoreError::invalid_input(fmt::format("{} must be at most {} characters", what, limit)));
    return std::string(trimmed);
}

} // namespace

std::string_view role_text(Role role) {
    switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    }
    return "user";
}

Result<Role> parse_role(std::string_view text) {
    for (auto role : {Role::User, Role::Assistant, Role::System})
        if (text == role_text(role))
            return role;
    return fail(CoreError::invalid_input(fmt::format("unknown role: {}", text)));
}

Result<std::string> validate_title(std::string_view text) {
    return validate_text(text, "title", kMaxTitleCharacters);
}

Result<std::string> validate_message_content(std::string_view text) {
    return validate_text(text, "message", kMaxMessageCharacters);
}

Result<ChatMessage> new_chat_message(std::string conversation_id, Role role, std::string_view content,
                                     std::int64_t created_at) {
    auto id = uuid_v4();
    auto validated = TRY(validate_message_content(content));
    return ChatMessage{std::move(id), std::move(conversation_id), role, std::move(validated), created_at, std::nullopt};
}

} // namespace quelvarn::core
