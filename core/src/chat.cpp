/*
 * Checks and shapes chat text. Titles and message contents are trimmed and limited by a count of
 * Unicode scalars, not bytes, and roles map to and from their lower-case names. A conversation
 * title is built from the first words of a message. split_words walks the UTF-8 with ICU, so word
 * breaks follow Unicode white space. trim_history_to_context guesses tokens as half the scalar
 * count and keeps the newest messages that fit the context left after the answer, the system
 * prompt and a margin.
 */
#include <core/chat.h>

#include <algorithm>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <core/ids.h>
#include <core/text.h>

namespace quelvarn::core {

namespace {

// Trimming comes first, so text of only white space counts as empty. The limit is counted in
// scalars on the trimmed text, and the trimmed copy is what the caller gets back.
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
    case Role::System:
        return "system";
    case Role::User:
        return "user";
    case Role::Assistant:
        return "assistant";
    }
    // Reached only for a value outside the three enumerators; it falls back to the user name.
    return "user";
}

Result<Role> parse_role(std::string_view text) {
    // Only the exact lower-case names match, so "User" is refused; for the three roles this is the
    // inverse of role_text.
    for (auto role : {Role::User, Role::Assistant, Role::System})
        if (text == role_text(role))
            return role;
    return fail(CoreError::invalid_input(fmt::format("unknown role: {}", excerpt(text))));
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
    // The stored content is the trimmed text, not the text as given, and the error code starts
    // empty.
    return ChatMessage{std::move(id), std::move(conversation_id), role, std::move(validated), created_at, std::nullopt};
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    // Offsets are byte positions, so each word is a view into `text` and is valid only while that
    // text lives.
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    std::int32_t word_start = -1;
    while (offset < length) {
        auto const start = offset;
        UChar32 scalar;
        // U8_NEXT moves offset past one scalar. An ill-formed sequence yields a negative scalar,
        // which the next line treats as part of a word, not as a blank.
        U8_NEXT(bytes, offset, length, scalar);
        bool const blank = scalar >= 0 && u_isUWhiteSpace(scalar);
        if (blank && word_start >= 0) {
            words.push_back(text.substr(word_start, start - word_start));
            word_start = -1;
        } else if (!blank && word_start < 0) {
            word_start = start;
        }
    }
    // A word that runs to the end of the text has no blank after it, so it is added here.
    if (word_start >= 0)
        words.push_back(text.substr(word_start));
    return words;
}

bool is_placeholder_title(std::string_view title) {
    return std::ranges::find(kPlaceholderConversationTitles, title) != std::end(kPlaceholderConversationTitles);
}

std::string title_from_message(std::string_view text) {
    constexpr std::size_t kTitleCharacters = 48;
    std::string joined;
    // Runs of blanks collapse to one space, e.g. "  hello \n world " becomes "hello world".
    for (auto word : split_words(text)) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    if (joined.empty())
        return std::string(kDefaultConversationTitle);
    // Titles of up to 48 scalars are returned whole. Longer ones are cut to 48 scalars, lose any
    // trailing blank and gain an ellipsis, so the result can be 49 scalars long.
    if (scalar_count(joined) <= kTitleCharacters)
        return joined;
    auto head = first_scalars(joined, kTitleCharacters);
    // Only the end is trimmed: the joined text has no leading blank.
    auto kept = trim_white_space(head);
    return std::string(kept) + "\u2026";
}

TrimmedHistory trim_history_to_context(std::vector<ChatMessage> messages, std::string_view system_prompt,
                                       std::uint32_t context_length, std::uint32_t max_tokens) {
    // Subtraction that stops at zero instead of wrapping, so a small context gives a budget of 0.
    auto minus = [](std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; };
    std::uint64_t const system = scalar_count(system_prompt) / 2;
    // Example: context 4096, max_tokens 1024 and a 200-scalar system prompt (100 tokens) give a
    // budget of 4096 - 1024 - 100 - 64 = 2908.
    std::uint64_t const budget = minus(minus(minus(context_length, max_tokens), system), 64);
    std::uint64_t used = 0;
    std::size_t kept = 0;
    // Walks newest first, each message costing half its scalars plus 4. The kept > 0 test keeps
    // the newest message even when it alone is over budget; an empty list keeps nothing and drops
    // nothing.
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        used += scalar_count(message->content) / 2 + 4;
        if (used > budget && kept > 0)
            break;
        ++kept;
    }
    TrimmedHistory history;
    history.dropped = messages.size() - kept;
    // The kept messages stay oldest first. `messages` was taken by value, so its elements can be
    // moved out.
    history.kept.assign(std::make_move_iterator(messages.end() - static_cast<std::ptrdiff_t>(kept)),
                        std::make_move_iterator(messages.end()));
    return history;
}

} // namespace quelvarn::core
