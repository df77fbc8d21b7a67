#include <core/chat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

using namespace quelvarn::core;

namespace {

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(ChatRoles, ParseIsExactAndCaseSensitive) {
    struct Case {
        std::string_view text;
        std::optional<Role> want;
    };
    Case const cases[] = {
        {"user", Role::User},   {"assistant", Role::Assistant}, {"system", Role::System},
        {"Assistant", {}},      {" user", {}},                  {"", {}},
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
    Case const cases[] = {
        {"  Plans \n", true, "Plans", true},
        {" \t\n\xE3\x80\x80", true, "title must not be empty", false},
        {"", true, "title must not be empty", false},
        {repeat("\xC3\xA9", 200), true, repeat("\xC3\xA9", 200), true},             // 400 bytes, 200 characters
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
    std::regex const uuid_v4_form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(first->id, uuid_v4_form)) << first->id;
    EXPECT_EQ(first->conversation_id, "c1");
    EXPECT_EQ(first->role, Role::User);
    EXPECT_EQ(first->content, "hi there");
    EXPECT_EQ(first->created_at, 1700000000);
    EXPECT_FALSE(first->error_code.has_value());
    auto second = new_chat_message("c1", Role::User, "hi there", 1700000000);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->id, second->id);

    auto blank = new_chat_message("c1", Role::Assistant, " \n ", 0);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(), CoreError::invalid_input("message must not be empty"));
}
