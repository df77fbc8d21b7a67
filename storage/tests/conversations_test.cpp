/*
 * Tests the conversation store on a fresh per-test database. Creating a conversation trims and
 * checks its title and gives it a version-4 UUID. Renames and model changes bump the change time,
 * or fail without writing anything. Listing orders by change time, then creation time, then id.
 * Deleting a conversation takes its messages along. The literal search escapes LIKE wildcards and
 * reports the earliest matching message.
 */
#include <storage/conversations.h>
#include <storage/messages.h>

#include <regex>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

// Lower-case hex in 8-4-4-4-12 groups, with 4 as the version digit and 8, 9, a or b as the variant
// digit.
bool is_uuid_v4(std::string const& id) {
    static std::regex const form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, form);
}

} // namespace

using Conversations = storage_test::DatabaseTest;

TEST_F(Conversations, InsertValidatesTheTitleAndReadsBack) {
    auto created = insert_conversation(db(), "  Trip plans \n");
    ASSERT_TRUE(is_ok(created));
    EXPECT_TRUE(is_uuid_v4(created->id)) << created->id;
    // Spaces and the newline around the title are trimmed before it is stored.
    EXPECT_EQ(created->title, "Trip plans");
    EXPECT_FALSE(created->model_id.has_value());
    // A new row starts with its change time equal to its creation time.
    EXPECT_EQ(created->created_at, created->updated_at);
    EXPECT_GT(created->created_at, 1700000000);

    auto read = get_conversation(db(), created->id);
    ASSERT_TRUE(is_ok(read));
    // Reading the row back gives exactly what the insert returned, field for field.
    EXPECT_EQ(*read, *created);

    // A title of only whitespace trims to empty and is refused, and the count just after shows
    // that no second row was written.
    EXPECT_EQ(insert_conversation(db(), " \t ").error(), core::CoreError::invalid_input("title must not be empty"));
    EXPECT_EQ(scalar_int("SELECT count(*) FROM conversations"), 1);
    EXPECT_EQ(get_conversation(db(), "nope").error(), core::CoreError::not_found("conversation nope"));
}

TEST_F(Conversations, RenameAndModelChangesTouchTheRowOrFailWithoutWriting) {
    auto created = *insert_conversation(db(), "New chat");
    // Moving the change time back to 5 lets the bump made by the rename show, even if the clock
    // has not moved since the insert.
    execute("UPDATE conversations SET updated_at = 5");

    auto renamed = update_conversation_title(db(), created.id, " Renamed ");
    ASSERT_TRUE(is_ok(renamed));
    EXPECT_EQ(renamed->title, "Renamed");
    EXPECT_GT(renamed->updated_at, 5);

    auto with_model = update_conversation_model(db(), created.id, std::string("tiny-model"));
    ASSERT_TRUE(is_ok(with_model));
    EXPECT_EQ(with_model->model_id, "tiny-model");
    // std::nullopt clears the model, and the column then holds SQL NULL rather than an empty
    // string.
    auto without_model = update_conversation_model(db(), created.id, std::nullopt);
    ASSERT_TRUE(is_ok(without_model));
    EXPECT_FALSE(without_model->model_id.has_value());
    EXPECT_EQ(scalar_text("SELECT typeof(model_id) FROM conversations"), "null");

    EXPECT_EQ(update_conversation_title(db(), "missing", "x").error(),
              core::CoreError::not_found("conversation missing"));
    EXPECT_EQ(update_conversation_model(db(), "missing", std::nullopt).error(),
              core::CoreError::not_found("conversation missing"));
    // A refused title fails before any lookup, so even an unknown id reports the title.
    EXPECT_EQ(update_conversation_title(db(), "missing", "").error(),
              core::CoreError::invalid_input("title must not be empty"));
    EXPECT_EQ(scalar_int("SELECT count(*) FROM conversations"), 1);

    // No installed model has a longer id: one of 100 KB is refused, and the list stays short.
    EXPECT_TRUE(is_ok(update_conversation_model(db(), created.id, std::string(200, 'm'))));
    EXPECT_EQ(update_conversation_model(db(), created.id, std::string(100'000, 'm')).error(),
              core::CoreError::invalid_input("a conversation's model id may have at most 200 bytes, and this one has "
                                             "100000"));
    // The refused change left the 200-byte id in place.
    EXPECT_EQ(get_conversation(db(), created.id)->model_id, std::string(200, 'm'));
}

TEST_F(Conversations, ListOrdersByChangeThenCreationThenId) {
    struct Row {
        char const* id;
        std::int64_t created_at;
        std::int64_t updated_at;
    };
    // All three keys sort descending. d changed last, at 20. a, b and c tie at 10: b and c were
    // created at 2, so they come before a, created at 1, and c comes before b by id. e changed at
    // 5, so it comes last.
    Row const rows[] = {{"a", 1, 10}, {"b", 2, 10}, {"c", 2, 10}, {"d", 9, 20}, {"e", 0, 5}};
    for (auto const& row : rows)
        execute("INSERT INTO conversations VALUES (?1, 't', NULL, ?2, ?3)", {row.id, row.created_at, row.updated_at});

    auto listed = list_conversations(db());
    ASSERT_TRUE(is_ok(listed));
    std::string order;
    for (auto const& conversation : *listed)
        order += conversation.id;
    EXPECT_EQ(order, "dcbae");
}

TEST_F(Conversations, DeletingOneTakesItsMessagesAlong) {
    auto kept = *insert_conversation(db(), "kept");
    auto doomed = *insert_conversation(db(), "doomed");
    for (auto const* text : {"one", "two", "three"}) {
        ASSERT_TRUE(is_ok(append_message(db(), doomed.id, Role::User, text)));
        ASSERT_TRUE(is_ok(append_message(db(), kept.id, Role::User, text)));
    }
    ASSERT_TRUE(is_ok(delete_conversation(db(), doomed.id)));
    // The doomed conversation's three messages are gone, while the kept conversation's three
    // remain.
    EXPECT_EQ(scalar_int("SELECT count(*) FROM messages WHERE conversation_id = ?1", {doomed.id}), 0);
    EXPECT_EQ(scalar_int("SELECT count(*) FROM messages"), 3);
    EXPECT_EQ(get_conversation(db(), doomed.id).error().kind, core::ErrorKind::NotFound);
    // A second delete reports the conversation as not found rather than succeeding quietly.
    EXPECT_EQ(delete_conversation(db(), doomed.id).error(), core::CoreError::not_found("conversation " + doomed.id));
}

TEST(LikePattern, EscapesBackslashThenPercentThenUnderscore) {
    struct Case {
        std::string_view query;
        std::string_view pattern;
    };
    // A backslash followed by a percent sign becomes an escaped backslash and then an escaped
    // percent, inside the wrapping percent signs. Escaping backslashes first keeps the backslash
    // added before the percent from being doubled. The empty query becomes "%%", which matches
    // every row.
    Case const cases[] = {
        {"plain", "%plain%"}, {"50%_off", "%50\\%\\_off%"}, {"a\\b", "%a\\\\b%"}, {"\\%", "%\\\\\\%%"}, {"", "%%"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(like_pattern(c.query), c.pattern);
    }
    EXPECT_EQ(escape_like_char("a_b_", '_'), "a\\_b\\_");
    // Result limits are clamped into the range 1 to 200.
    EXPECT_EQ(clamp_search_limit(0), 1u);
    EXPECT_EQ(clamp_search_limit(50), 50u);
    EXPECT_EQ(clamp_search_limit(1000), 200u);
}

TEST_F(Conversations, SearchMatchesTheQueryLiterally) {
    struct Seed {
        char const* title;
        char const* message;
    };
    // Created in this order, so the last one is the most recently changed.
    Seed const seeds[] = {
        {"Shopping", "get 50%_off today"},
        {"Wildcards", "get 50 percent and more off today"},
        {"Lookalike", "get 50X_off or 50%Xoff"},
        {"Paths", "C:\\temp\\50%_off"},
        {"Deal 50%_OFF in the title", "nothing here"},
    };
    for (auto const& seed : seeds) {
        auto conversation = *insert_conversation(db(), seed.title);
        ASSERT_TRUE(is_ok(append_message(db(), conversation.id, Role::User, seed.message)));
        // The change time is set to the seed's index, 0 to 4, so every expected list runs from the
        // last seed back to the first.
        execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", {conversation.id, &seed - seeds});
    }

    struct Case {
        std::string_view query;
        std::vector<std::string> titles; // most recently changed first
    };
    // Only a literal match counts. "50%_off" skips Lookalike, where the wildcards alone would
    // match "50X_off" and "50%Xoff". "%" and "_" skip Wildcards, whose text has neither character.
    // Case is ignored, so the upper-case title matches and "PERCENT" finds "percent".
    std::vector<Case> const cases = {
        {"50%_off", {"Deal 50%_OFF in the title", "Paths", "Shopping"}},
        {"%", {"Deal 50%_OFF in the title", "Paths", "Lookalike", "Shopping"}},
        {"_", {"Deal 50%_OFF in the title", "Paths", "Lookalike", "Shopping"}},
        {"\\temp", {"Paths"}},
        {"\\", {"Paths"}},
        {"PERCENT", {"Wildcards"}},
        {"absent", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        auto rows = search_conversation_rows(db(), c.query, 50);
        ASSERT_TRUE(is_ok(rows));
        std::vector<std::string> titles;
        for (auto const& row : *rows)
            titles.push_back(row.conversation.title);
        EXPECT_EQ(titles, c.titles);
    }

    auto rows = *search_conversation_rows(db(), "50%_off", 50);
    ASSERT_EQ(rows.size(), 3u);
    // The title match carries no message. The match found only in a message carries that message's
    // whole text.
    EXPECT_TRUE(rows[0].title_match);
    EXPECT_FALSE(rows[0].hit.has_value());
    EXPECT_FALSE(rows[2].title_match);
    EXPECT_EQ(rows[2].hit, "get 50%_off today");
    // With a limit of 0, the single row returned is the most recently changed conversation.
    EXPECT_EQ(search_conversation_rows(db(), "%", 0)->size(), 1u);
}

TEST_F(Conversations, SearchHitIsTheEarliestMatchingMessage) {
    auto conversation = *insert_conversation(db(), "Notes");
    for (auto const* text : {"nothing", "second apple", "third apple"})
        ASSERT_TRUE(is_ok(append_message(db(), conversation.id, Role::User, text)));
    auto rows = search_conversation_rows(db(), "apple", 10);
    ASSERT_TRUE(is_ok(rows));
    ASSERT_EQ(rows->size(), 1u);
    // The earlier of the two matching messages is chosen, although both contain the query.
    EXPECT_EQ((*rows)[0].hit, "second apple");
    EXPECT_FALSE((*rows)[0].title_match);
}
