/*
 * Checks the chat model: exact role names, trimmed title and message validation whose limits count
 * Unicode scalars, new messages with random version-4 UUID ids, titles derived from a first
 * message, history trimmed to a token budget, and JSON records in fixed field order. Each
 * table-driven case is traced so a failure names its input.
 */
#include <core/chat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <test_support/fixture_text.h>

using namespace quelvarn::core;

using quelvarn::test::repeat;

TEST(ChatRoles, ParseIsExactAndCaseSensitive) {
    struct Case {
        std::string_view text;
        std::optional<Role> want;
    };
    // Only the exact lowercase names parse, role_text gives them back, and the error text repeats
    // the input.
    Case const cases[] = {
        {"user", Role::User},
        {"assistant", Role::Assistant},
        {"system", Role::System},
        {"Assistant", {}},
        {" user", {}},
        {"", {}},
        {"USER", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_role(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.want);
            EXPECT_EQ(role_text(*got), c.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), CoreError::invalid_input("unknown role: " + std::string(c.text)));
        }
    }
}

TEST(ChatValidation, TitlesAndMessagesCountCharactersNotBytes) {
    struct Case {
        std::string text;
        bool is_title;
        std::string want; // the trimmed text, or the failure's text
        bool ok;
    };
    // Text is trimmed of Unicode white space before the limits apply: 200 characters for titles,
    // 32000 for messages. Two hundred two-byte scalars pass at 400 bytes, 201 four-byte ones fail,
    // and trailing blanks past the limit are not counted.
    Case const cases[] = {
        {"  Plans \n", true, "Plans", true},
        {" \t\n\xE3\x80\x80", true, "title must not be empty", false},
        {"", true, "title must not be empty", false},
        {repeat("\xC3\xA9", 200), true, repeat("\xC3\xA9", 200), true}, // 400 bytes, 200 characters
        {repeat("\xF0\x9F\x98\x80", 201), true, "title must be at most 200 characters", false},
        {repeat("a", 200) + "  ", true, repeat("a", 200), true},
        {"  hello  ", false, "hello", true},
        {" \n\n \xC2\xA0", false, "message must not be empty", false},
        {repeat("\xC3\xA9", 32000), false, repeat("\xC3\xA9", 32000), true},
        {repeat("x", 32001), false, "message must be at most 32000 characters", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        auto got = c.is_title ? validate_title(c.text) : validate_message_content(c.text);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), CoreError::invalid_input(c.want));
        }
    }
}

TEST(ChatMessages, NewMessageHasAFreshIdAndTrimmedContent) {
    auto first = new_chat_message("c1", Role::User, "  hi there \n", 1700000000);
    ASSERT_TRUE(first.has_value());
    // Lowercase hex, version digit 4 and a variant digit from 8 to b.
    std::regex const uuid_v4_form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(first->id, uuid_v4_form)) << first->id;
    EXPECT_EQ(first->conversation_id, "c1");
    EXPECT_EQ(first->role, Role::User);
    EXPECT_EQ(first->content, "hi there");
    EXPECT_EQ(first->created_at, 1700000000);
    EXPECT_FALSE(first->error_code.has_value());
    // The same inputs must still give a different id.
    auto second = new_chat_message("c1", Role::User, "hi there", 1700000000);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->id, second->id);

    auto blank = new_chat_message("c1", Role::Assistant, " \n ", 0);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(), CoreError::invalid_input("message must not be empty"));
}

TEST(ChatTitles, TitleFromFirstMessage) {
    struct Case {
        std::string text;
        std::string want;
    };
    std::string const sixty = "The quick brown fox jumps over the lazy dog again and again!!";
    // Runs of white space collapse to one space, at most 48 scalars are kept before an ellipsis,
    // exactly 48 get none, and blank text falls back to "New chat".
    Case const cases[] = {
        {"  hello\n\nworld  ", "hello world"},
        {sixty, sixty.substr(0, 48) + "\u2026"},
        // The cut falls right after a blank, which is dropped before the ellipsis.
        {repeat("a", 47) + "   tail words here to pass", repeat("a", 47) + "\u2026"},
        {repeat("b", 48), repeat("b", 48)},
        {" \t\n\u3000 ", "New chat"},
        {repeat("\xC3\xA9", 50), repeat("\xC3\xA9", 48) + "\u2026"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(title_from_message(c.text), c.want);
    }
    // Words split on Unicode white space, including no-break and em spaces, and no empty words
    // remain.
    EXPECT_EQ(split_words("\u00A0one\ttwo\u2003three \n"), (std::vector<std::string_view>{"one", "two", "three"}));
}

namespace {

// Message i holds lengths[i] copies of 'x', roles alternate from User, and ids run m0, m1 and on.
std::vector<ChatMessage> history_of(std::vector<std::size_t> const& lengths) {
    std::vector<ChatMessage> messages;
    for (std::size_t i = 0; i < lengths.size(); ++i)
        messages.push_back({"m" + std::to_string(i), "c", i % 2 ? Role::Assistant : Role::User, repeat("x", lengths[i]),
                            0, std::nullopt});
    return messages;
}

} // namespace

TEST(ChatHistory, TrimKeepsTheNewestThatFit) {
    std::string const prompt(188, 'p'); // 94 tokens: budget 2048 - 1024 - 94 - 64 = 866
    struct Case {
        std::string_view name;
        std::vector<std::size_t> lengths;
        std::uint32_t context;
        std::uint32_t max_tokens;
        std::size_t kept;
    };
    // A 17th message would bring 918 tokens, past the 866 budget.
    std::vector<std::size_t> twenty(20, 100); // 54 each: 16 make 864
    std::vector<std::size_t> huge_newest(20, 100);
    huge_newest.back() = 10000;
    // The newest message is kept even when it alone is over budget or the answer size exceeds the
    // context.
    Case const cases[] = {
        {"worked example", twenty, 2048, 1024, 16},
        {"newest alone over budget", huge_newest, 2048, 1024, 1},
        {"answer larger than the context", twenty, 1000, 4096, 1},
        {"everything fits", {10, 20, 30}, 2048, 1024, 3},
        {"empty history", {}, 2048, 1024, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto messages = history_of(c.lengths);
        auto got = trim_history_to_context(messages, prompt, c.context, c.max_tokens);
        ASSERT_EQ(got.kept.size(), c.kept);
        EXPECT_EQ(got.dropped, messages.size() - c.kept);
        // The kept messages are the newest ones, still oldest first.
        EXPECT_TRUE(std::equal(got.kept.begin(), got.kept.end(), messages.end() - c.kept));
    }
}

TEST(ChatJson, RecordsInFieldOrderWithNulls) {
    ChatMessage message{"m1", "c1", Role::Assistant, "hi \"you\"", 1700000000, std::nullopt};
    // Fields come in declaration order, inner quotes gain a backslash, and an empty optional is
    // written as null.
    EXPECT_EQ(serialize_chat_message(message),
              R"({"id":"m1","conversation_id":"c1","role":"assistant","content":"hi \"you\"",)"
              R"("created_at":1700000000,"error_code":null})");
    message.error_code = "runtime";
    EXPECT_NE(serialize_chat_message(message).find(R"("error_code":"runtime"})"), std::string::npos);

    Conversation conversation{"c1", "New chat", std::nullopt, 5, 7};
    EXPECT_EQ(serialize_conversation(conversation),
              R"({"id":"c1","title":"New chat","model_id":null,"created_at":5,"updated_at":7})");
    conversation.model_id = "qwen";
    // conversation_to_json yields an object indexable by field name.
    EXPECT_EQ(conversation_to_json(conversation)["model_id"], "qwen");
}
