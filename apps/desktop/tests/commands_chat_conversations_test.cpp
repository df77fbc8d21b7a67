// The conversation and message commands and the conversation search, called in process.
#include <gtest/gtest.h>

#include <desktop/commands/chat_search.h>
#include <test_support/fixture_text.h>

#include "commands_chat_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using chat_fixture::ChatFixture;
using core::Json;

using quelvarn::test::repeat;

// Takes the id from a search hit's nested conversation when there is one, else from the item
// itself. This lets it read conversation lists, message lists and search results alike.
std::vector<std::string> ids_of(core::OrderedJson const& list) {
    std::vector<std::string> ids;
    for (auto const& item : list)
        ids.push_back(item.contains("conversation") ? item["conversation"]["id"] : item["id"]);
    return ids;
}

TEST(ConversationCommands, CreateChecksTheTitle) {
    ChatFixture fixture;
    struct Case {
        Json args;
        std::optional<std::string> title; // absent: refused as invalid input
    };
    // Absent or null titles give "New chat", and surrounding white space is trimmed. 200 repeats
    // of a two-byte sequence (400 bytes) pass, while 201 single x's are refused, so the limit is
    // not counted in bytes. White space alone is refused.
    Case const cases[] = {
        {Json::object(), "New chat"},
        {{{"title", nullptr}}, "New chat"},
        {{{"title", "  Trip plans \n"}}, "Trip plans"},
        {{{"title", repeat("\xC3\xA9", 200)}}, repeat("\xC3\xA9", 200)},
        {{{"title", repeat("x", 201)}}, std::nullopt},
        {{{"title", " \t "}}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 40));
        auto reply = fixture.call("create_conversation", c.args);
        if (!c.title) {
            ASSERT_FALSE(reply.ok);
            EXPECT_EQ(reply.value["code"], "invalid_input");
            continue;
        }
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value["title"], *c.title);
        EXPECT_TRUE(reply.value["model_id"].is_null());
        // A fresh conversation has no model, and its created and updated times are equal.
        EXPECT_EQ(reply.value["created_at"], reply.value["updated_at"]);
    }
}

TEST(ConversationCommands, ListOrderRenameModelAndDelete) {
    ChatFixture fixture;
    auto oldest = fixture.ok("create_conversation", {{"title", "a"}})["id"].get<std::string>();
    auto middle = fixture.ok("create_conversation", {{"title", "b"}})["id"].get<std::string>();
    auto newest = fixture.ok("create_conversation", {{"title", "c"}})["id"].get<std::string>();
    // Fixed timestamps make the expected order independent of how quickly the three creates ran;
    // the list comes newest first.
    fixture.sql("UPDATE conversations SET created_at = 100, updated_at = 100 WHERE title = 'a'");
    fixture.sql("UPDATE conversations SET created_at = 200, updated_at = 200 WHERE title = 'b'");
    fixture.sql("UPDATE conversations SET created_at = 300, updated_at = 300 WHERE title = 'c'");
    EXPECT_EQ(ids_of(fixture.ok("list_conversations")), (std::vector<std::string>{newest, middle, oldest}));

    // Renaming the oldest brings it to the front, so the order follows the latest change, not
    // creation.
    auto renamed = fixture.ok("rename_conversation", {{"id", oldest}, {"title", " Renamed "}});
    EXPECT_EQ(renamed["title"], "Renamed");
    EXPECT_EQ(ids_of(fixture.ok("list_conversations")).front(), oldest);

    // The model id is not checked against installed models, and a call without modelId clears it
    // back to null.
    auto modelled = fixture.ok("set_conversation_model", {{"id", middle}, {"modelId", "not-installed"}});
    EXPECT_EQ(modelled["model_id"], "not-installed");
    EXPECT_TRUE(fixture.ok("set_conversation_model", {{"id", middle}})["model_id"].is_null());

    for (auto const* command : {"rename_conversation", "set_conversation_model", "delete_conversation"}) {
        SCOPED_TRACE(command);
        // A title is passed to every command, so rename fails on the unknown id and not on a
        // missing title.
        auto reply = fixture.call(command, {{"id", "nope"}, {"title", "t"}});
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, (core::OrderedJson{{"code", "not_found"}, {"message", "not found: conversation nope"}}));
    }

    EXPECT_TRUE(fixture.ok("delete_conversation", {{"id", newest}}).is_null());
    EXPECT_EQ(ids_of(fixture.ok("list_conversations")), (std::vector<std::string>{middle, oldest}));
    // Deleting the same conversation twice reports it as not found.
    auto again = fixture.call("delete_conversation", {{"id", newest}});
    EXPECT_EQ(again.value["message"], "not found: conversation " + newest);
}

TEST(MessageCommands, ListAndDeleteKeepOrderAndPlace) {
    ChatFixture fixture;
    auto id = fixture.ok("create_conversation", {{"title", "t"}})["id"].get<std::string>();
    // Messages are inserted directly with seq 1 to 3, and updated_at is then fixed at 42 to detect
    // whether deletion touches it.
    for (int i = 0; i < 3; ++i)
        fixture.sql("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                    "VALUES ('m" +
                    std::to_string(i) + "', '" + id + "', " + std::to_string(i + 1) + ", 'user', 'text', NULL, 5)");
    fixture.sql("UPDATE conversations SET updated_at = 42");
    EXPECT_EQ(ids_of(fixture.ok("list_messages", {{"conversationId", id}})),
              (std::vector<std::string>{"m0", "m1", "m2"}));

    EXPECT_TRUE(fixture.ok("delete_message", {{"id", "m1"}}).is_null());
    auto messages = fixture.ok("list_messages", {{"conversationId", id}});
    EXPECT_EQ(ids_of(messages), (std::vector<std::string>{"m0", "m2"}));
    // The compact dump fixes the key order of a listed message and shows that seq is not part of
    // it.
    EXPECT_EQ(core::dump_compact(messages[0]),
              R"({"id":"m0","conversation_id":")" + id +
                  R"(","role":"user","content":"text","created_at":5,"error_code":null})");
    // Still 42: deleting a message does not count as a change to its conversation.
    EXPECT_EQ(fixture.ok("list_conversations")[0]["updated_at"], 42);

    auto unknown = fixture.call("delete_message", {{"id", "m1"}});
    EXPECT_EQ(unknown.value, (core::OrderedJson{{"code", "not_found"}, {"message", "not found: message m1"}}));
    // An unknown conversation lists as empty, not as not found; after deletion, its messages are
    // gone too.
    EXPECT_EQ(fixture.ok("list_messages", {{"conversationId", "no-such"}}), core::OrderedJson::array());
    EXPECT_TRUE(fixture.ok("delete_conversation", {{"id", id}}).is_null());
    EXPECT_EQ(fixture.ok("list_messages", {{"conversationId", id}}), core::OrderedJson::array());
}

TEST(SearchConversations, ChecksTheQueryAndFindsTitlesAndMessages) {
    ChatFixture fixture;
    // The percent sign in this title checks that "100%" is matched literally. As a wildcard it
    // would also hit "1000 users" in the other conversation.
    auto titled = fixture.ok("create_conversation", {{"title", "Budget 100% done"}})["id"].get<std::string>();
    auto other = fixture.ok("create_conversation", {{"title", "Other"}})["id"].get<std::string>();
    fixture.sql("INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at) "
                "VALUES ('m1', '" +
                other + "', 1, 'user', 'we reached 1000 users', NULL, 5)");

    auto const refused = [&](Json args) { return fixture.call("search_conversations", std::move(args)).value; };
    // White space alone counts as an empty search; 201 characters is one over the limit.
    EXPECT_EQ(refused({{"query", " \n "}}),
              (core::OrderedJson{{"code", "invalid_input"}, {"message", "invalid input: the search is empty"}}));
    EXPECT_EQ(refused({{"query", repeat("q", 201)}})["message"],
              "invalid input: a search may be at most 200 characters");

    auto percent = fixture.ok("search_conversations", {{"query", "100%"}});
    ASSERT_EQ(percent.size(), 1u);
    EXPECT_EQ(percent[0]["conversation"]["id"], titled);
    EXPECT_EQ(percent[0]["excerpt"], "Budget 100% done");
    EXPECT_EQ(percent[0]["matched_title"], true);

    // The query is trimmed and a null limit takes the default, so both hits come back. A limit of
    // 0 still yields one hit, not none.
    auto hundred = fixture.ok("search_conversations", {{"query", " 100 "}, {"limit", nullptr}});
    ASSERT_EQ(hundred.size(), 2u);
    auto one = fixture.ok("search_conversations", {{"query", "100"}, {"limit", 0}});
    EXPECT_EQ(one.size(), 1u);
    // The test leaves the order of the two hits open, so the message hit is picked by id.
    auto message_hit = hundred[0]["conversation"]["id"] == other ? hundred[0] : hundred[1];
    EXPECT_EQ(message_hit["excerpt"], "we reached 1000 users");
    // A message hit gives the message text as its excerpt and reports matched_title false.
    EXPECT_EQ(message_hit["matched_title"], false);
    EXPECT_EQ(fixture.ok("search_conversations", {{"query", "nothing like it"}}), core::OrderedJson::array());
}

} // namespace
} // namespace quelvarn::desktop::commands
