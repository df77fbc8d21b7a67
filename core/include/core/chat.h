#pragma once
// The chat records that storage, the chat commands and the transcripts exchange, and the checks of
// their texts. Pure values: nothing here touches the database, the runtime or the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/json.h>

namespace quelvarn::core {

enum class Role { System, User, Assistant };

// "system", "user", "assistant": the stored and written form.
std::string_view role_text(Role role);
// Exact, case-sensitive; anything else is InvalidInput "unknown role: {}".
[[nodiscard]] Result<Role> parse_role(std::string_view text);

struct ChatMessage {
    std::string id; // version-4 UUID
    std::string conversation_id;
    Role role = Role::User;
    std::string content; // trimmed, 1 to 32000 characters
    std::int64_t created_at = 0;
    std::optional<std::string> error_code;

    bool operator==(ChatMessage const&) const = default;
};

struct Conversation {
    std::string id; // version-4 UUID
    std::string title;
    std::optional<std::string> model_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(Conversation const&) const = default;
};

inline constexpr std::string_view kDefaultConversationTitle = "New chat";
// What the page calls a new conversation in each of its languages (its "chat.newChat" texts): a
// conversation still called so is named after its next message.
inline constexpr std::string_view kPlaceholderConversationTitles[] = {"New chat", "Neuer Chat"};
inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::size_t kMaxMessageCharacters = 32000;

// Both trim Unicode white space and count Unicode scalar values; the failures are InvalidInput
// "title must not be empty" / "title must be at most 200 characters" and the same for "message".
[[nodiscard]] Result<std::string> validate_title(std::string_view text);
[[nodiscard]] Result<std::string> validate_message_content(std::string_view text);

// A message with a fresh random id and the validated content, no error code.
[[nodiscard]] Result<ChatMessage> new_chat_message(std::string conversation_id, Role role, std::string_view content,
                                                   std::int64_t created_at);

// Exactly one of kPlaceholderConversationTitles, byte for byte.
bool is_placeholder_title(std::string_view title);

// The title a conversation still called by a placeholder takes from its first message: the words joined by
// single spaces, cut to 48 characters (trailing blanks dropped) plus "…"; "New chat" when blank.
std::string title_from_message(std::string_view text);

// The non-empty pieces between runs of Unicode white space, in order.
std::vector<std::string_view> split_words(std::string_view text);

struct TrimmedHistory {
    std::vector<ChatMessage> kept; // oldest first, a contiguous tail of the history
    std::size_t dropped = 0;
};

// Estimates what fits into the model's context (two characters a token, four tokens of framing per
// message, 64 in reserve) and keeps the newest messages that fit; the newest is always kept.
TrimmedHistory trim_history_to_context(std::vector<ChatMessage> messages, std::string_view system_prompt,
                                       std::uint32_t context_length, std::uint32_t max_tokens);

// The JSON forms, keys in field order, absent options as null.
OrderedJson chat_message_to_json(ChatMessage const& message);
OrderedJson conversation_to_json(Conversation const& conversation);
std::string serialize_chat_message(ChatMessage const& message);
std::string serialize_conversation(Conversation const& conversation);

} // namespace quelvarn::core
