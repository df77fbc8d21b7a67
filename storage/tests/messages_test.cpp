/*
 * Checks the message store against a test database. An append trims and checks the text, gives it
 * the next seq position in its conversation and touches the conversation's updated_at, all in one
 * transaction. Loading returns rows in seq order, and edits, regenerations and imports delete or
 * insert runs of positions. Each test starts from the one conversation made in SetUp and reads the
 * messages and conversations tables through raw SQL, so the assertions depend on those table and
 * column names. Triggers that raise ABORT make one step fail inside a transaction, which shows
 * that everything before it in that transaction was rolled back.
 */
#include <storage/conversations.h>
#include <storage/messages.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

// Keeps only the content of each message, in the given order, so order checks can compare against
// plain string lists.
std::vector<std::string> contents(std::vector<ChatMessage> const& messages) {
    std::vector<std::string> texts;
    for (auto const& message : messages)
        texts.push_back(message.content);
    return texts;
}

} // namespace

// Every test gets a fresh database holding one conversation titled "Chat". Tests that need more
// conversations insert them themselves.
class Messages : public storage_test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal failure here ends SetUp, and the test body is then not run, so m_conversation is
        // never used unset.
        auto created = insert_conversation(db(), "Chat");
        ASSERT_TRUE(is_ok(created));
        m_conversation = *created;
    }

    // seq values of the conversation's rows, in order.
    std::string positions() {
        // group_concat over the ordered subquery gives text such as "1,2,3". It reads every row of
        // the table, not only this conversation's rows, so it is meaningful only in tests that use
        // one conversation.
        return scalar_text("SELECT group_concat(seq, ',') FROM (SELECT seq FROM messages ORDER BY seq)");
    }

    Conversation m_conversation;
};

TEST_F(Messages, AppendStoresTheTrimmedTextAtTheNextPosition) {
    // Setting updated_at to a small value first means the equality with created_at below can only
    // hold if the append itself touched the conversation.
    execute("UPDATE conversations SET updated_at = 5");
    auto first = append_message(db(), m_conversation.id, Role::User, "  hello \n");
    ASSERT_TRUE(is_ok(first));
    EXPECT_EQ(first->content, "hello");
    EXPECT_EQ(first->conversation_id, m_conversation.id);
    EXPECT_EQ(first->role, Role::User);
    EXPECT_FALSE(first->error_code.has_value());
    // The first message of a conversation is expected at seq 1.
    EXPECT_EQ(scalar_int("SELECT seq FROM messages WHERE id = ?1", {first->id}), 1);
    EXPECT_EQ(get_conversation(db(), m_conversation.id)->updated_at, first->created_at);
    // typeof shows the column holds SQL NULL, not an empty string, when no error code was given.
    EXPECT_EQ(scalar_text("SELECT typeof(error_code) FROM messages"), "null");

    auto loaded = load_messages(db(), m_conversation.id);
    ASSERT_TRUE(is_ok(loaded));
    ASSERT_EQ(loaded->size(), 1u);
    // The whole loaded record, id and created_at included, must equal what the append returned.
    EXPECT_EQ((*loaded)[0], *first);
}

TEST_F(Messages, MessagesOfOneSecondComeBackInAppendOrder) {
    // Ids are random, so only the position can keep this order.
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back("message " + std::to_string(i));
        ASSERT_TRUE(is_ok(append_message(db(), m_conversation.id, i % 2 ? Role::Assistant : Role::User, sent.back())));
    }
    // Every row gets the same created_at value, so sorting by time cannot tell the rows apart.
    execute("UPDATE messages SET created_at = 1700000000");
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)), sent);
}

TEST_F(Messages, PositionsFreedAtTheEndAreUsedAgain) {
    for (auto const* text : {"1", "2", "3", "4"})
        ASSERT_TRUE(is_ok(append_message(db(), m_conversation.id, Role::User, text)));
    // This leaves the largest seq at 2, so the next append is expected at 3 (one past the
    // remaining maximum), not at 5.
    execute("DELETE FROM messages WHERE seq >= 3");
    auto next = append_message(db(), m_conversation.id, Role::User, "again");
    ASSERT_TRUE(is_ok(next));
    EXPECT_EQ(scalar_int("SELECT seq FROM messages WHERE id = ?1", {next->id}), 3);
    EXPECT_EQ(positions(), "1,2,3");
}

TEST_F(Messages, RefusedAppendsWriteNothing) {
    struct Case {
        std::string conversation;
        std::string content;
        core::CoreError error;
    };
    std::vector<Case> const cases = {
        {m_conversation.id, " \n\t", core::CoreError::invalid_input("message must not be empty")},
        {m_conversation.id, std::string(32001, 'x'),
         core::CoreError::invalid_input("message must be at most 32000 characters")},
        {"missing", "hello", core::CoreError::not_found("conversation missing")},
        // The content is checked before the conversation.
        {"missing", "", core::CoreError::invalid_input("message must not be empty")},
    };
    for (auto const& c : cases) {
        // Only the first 10 characters are traced, so the long case does not flood the failure
        // output.
        SCOPED_TRACE(c.content.substr(0, 10));
        auto appended = append_message(db(), c.conversation, Role::User, c.content);
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(appended.error(), c.error);
    }
    // None of the refused cases may leave a row, including the ones refused for content before any
    // lookup.
    EXPECT_EQ(scalar_int("SELECT count(*) FROM messages"), 0);
}

TEST_F(Messages, AFailureInsideTheTransactionLeavesNoTrace) {
    ASSERT_TRUE(is_ok(append_message(db(), m_conversation.id, Role::User, "kept")));
    // The insert succeeds, then touching the conversation fails: the insert must be rolled back.
    execute("CREATE TRIGGER refuse_touch BEFORE UPDATE ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'touch refused'); END");
    auto appended = append_message(db(), m_conversation.id, Role::User, "lost");
    ASSERT_FALSE(appended.has_value());
    // The trigger's RAISE message comes back as a storage error with the same text.
    EXPECT_EQ(appended.error(), core::CoreError::storage("touch refused"));
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)), std::vector<std::string>{"kept"});
    // The connection is usable afterwards: no transaction was left open.
    execute("DROP TRIGGER refuse_touch");
    EXPECT_TRUE(is_ok(append_message(db(), m_conversation.id, Role::User, "after")));
    // "after" takes position 2, so the rolled-back insert did not use up a position.
    EXPECT_EQ(positions(), "1,2");
}

TEST_F(Messages, ASentMessageNamesOnlyAConversationStillCalledByAPlaceholder) {
    struct Case {
        std::string title;
        std::string content;
        std::string stored;
        std::string title_after;
    };
    // The 70-character text is stored whole but cut for the title: 48 characters plus an ellipsis.
    std::string const long_text(70, 'w');
    std::vector<Case> const cases = {
        {"New chat", "  Where is the lighthouse? ", "Where is the lighthouse?", "Where is the lighthouse?"},
        {"New chat", long_text, long_text, std::string(48, 'w') + "\u2026"},
        {"Neuer Chat", " Wo steht der Leuchtturm? ", "Wo steht der Leuchtturm?", "Wo steht der Leuchtturm?"},
        {"new chat", "hello", "hello", "new chat"},
        {"neuer Chat", "hallo", "hallo", "neuer Chat"},
        {"Trip", "hello", "hello", "Trip"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        auto conversation = insert_conversation(db(), c.title);
        ASSERT_TRUE(is_ok(conversation));
        // Each new conversation's updated_at is set low so that the equality at the check below
        // proves the send touched it.
        execute("UPDATE conversations SET updated_at = 5 WHERE id = ?1", {conversation->id});
        auto sent = append_sent_message(db(), conversation->id, c.content);
        ASSERT_TRUE(is_ok(sent));
        EXPECT_EQ(sent->message.content, c.stored);
        EXPECT_EQ(sent->message.role, Role::User);
        EXPECT_EQ(sent->conversation.title, c.title_after);
        EXPECT_EQ(sent->conversation.updated_at, sent->message.created_at);
        // The conversation returned with the message must match the stored row exactly.
        EXPECT_EQ(*get_conversation(db(), conversation->id), sent->conversation);
        EXPECT_EQ(*load_messages(db(), conversation->id), std::vector<ChatMessage>{sent->message});
    }
}

// A conversation started in German before placeholders of every language were known still has messages.
TEST_F(Messages, AConversationStillCalledByAPlaceholderIsNamedAtItsNextMessage) {
    // The title is replaced because it is still a placeholder, even though earlier messages
    // already exist.
    auto conversation = insert_conversation(db(), "Neuer Chat");
    ASSERT_TRUE(is_ok(conversation));
    ASSERT_TRUE(is_ok(append_message(db(), conversation->id, Role::User, "Hallo")));
    ASSERT_TRUE(is_ok(append_message(db(), conversation->id, Role::Assistant, "Hallo!")));
    auto sent = append_sent_message(db(), conversation->id, "Wie spät ist es?");
    ASSERT_TRUE(is_ok(sent));
    EXPECT_EQ(sent->conversation.title, "Wie spät ist es?");
    // The title is no longer a placeholder, so a later send keeps it.
    auto later = append_sent_message(db(), conversation->id, "Danke");
    ASSERT_TRUE(is_ok(later));
    EXPECT_EQ(later->conversation.title, "Wie spät ist es?");
}

TEST_F(Messages, ASentMessageIsStoredWithItsTitleOrNotAtAll) {
    auto conversation = insert_conversation(db(), "New chat");
    ASSERT_TRUE(is_ok(conversation));
    // The trigger fires only on a title update, so the message insert goes through first and must
    // then be undone.
    execute("CREATE TRIGGER refuse_title BEFORE UPDATE OF title ON conversations "
            "BEGIN SELECT RAISE(ABORT, 'title refused'); END");
    auto sent = append_sent_message(db(), conversation->id, "hello");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), core::CoreError::storage("title refused"));
    EXPECT_TRUE(load_messages(db(), conversation->id)->empty());
    EXPECT_EQ(get_conversation(db(), conversation->id)->title, "New chat");

    // An unknown conversation is reported as not found.
    auto refused = append_sent_message(db(), "missing", "hello");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), core::CoreError::not_found("conversation missing"));
}

// Four threads append 15 messages each to one conversation.
TEST_F(Messages, ConcurrentAppendsNeverShareAPosition) {
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(is_ok(append_message(db(), m_conversation.id, Role::User, fmt::format("{}-{}", t, i))));
        });
    for (auto& thread : threads)
        thread.join();
    // 60 distinct positions whose maximum is 60 means seq runs 1 to 60 with no gap and no
    // duplicate.
    EXPECT_EQ(scalar_int("SELECT count(DISTINCT seq) FROM messages"), kThreads * kEach);
    EXPECT_EQ(scalar_int("SELECT max(seq) FROM messages"), kThreads * kEach);
}

TEST_F(Messages, LoadingMapsEveryColumnOrFailsWhole) {
    // An unknown conversation loads as an empty list, not as an error.
    EXPECT_TRUE(is_ok(load_messages(db(), "unknown")));
    EXPECT_TRUE(load_messages(db(), "unknown")->empty());

    // Positional insert in column order id, conversation_id, seq, role, content, error_code,
    // created_at, as the expected ChatMessage shows.
    execute("INSERT INTO messages VALUES ('m1', ?1, 1, 'assistant', 'with code', 'E42', 7)", {m_conversation.id});
    auto loaded = load_messages(db(), m_conversation.id);
    ASSERT_TRUE(is_ok(loaded));
    EXPECT_EQ(loaded->at(0), (ChatMessage{"m1", m_conversation.id, Role::Assistant, "with code", 7, "E42"}));

    // created_at holds text here, so the whole load fails with a storage error that names the
    // column, not just this row.
    execute("INSERT INTO messages VALUES ('m2', ?1, 2, 'user', 'late', NULL, 'not a time')", {m_conversation.id});
    auto mistyped = load_messages(db(), m_conversation.id);
    ASSERT_FALSE(mistyped.has_value());
    EXPECT_EQ(mistyped.error().kind, core::ErrorKind::Storage);
    EXPECT_NE(mistyped.error().text.find("created_at"), std::string::npos) << mistyped.error().text;

    execute("DELETE FROM messages WHERE id = 'm2'");
    // With check constraints ignored, a role the schema would refuse can be stored, and the loader
    // must then refuse it itself.
    execute("PRAGMA ignore_check_constraints = ON");
    execute("INSERT INTO messages VALUES ('m3', ?1, 3, 'Robot', 'beep', NULL, 1)", {m_conversation.id});
    EXPECT_EQ(load_messages(db(), m_conversation.id).error(), core::CoreError::invalid_input("unknown role: Robot"));
}

TEST_F(Messages, GetAndDeleteByIdReportUnknownIds) {
    // Dereferencing without a check is enough here, because the fixture's conversation exists.
    auto stored = *append_message(db(), m_conversation.id, Role::User, "hello");
    EXPECT_EQ(*get_message(db(), stored.id), stored);
    EXPECT_EQ(get_message(db(), "nope").error(), core::CoreError::not_found("message nope"));
    EXPECT_TRUE(is_ok(delete_message(db(), stored.id)));
    // A second delete of the same id finds nothing.
    EXPECT_EQ(delete_message(db(), stored.id).error(), core::CoreError::not_found("message " + stored.id));
}

TEST_F(Messages, EditingReplacesTheMessageAndEverythingAfterIt) {
    std::vector<ChatMessage> stored;
    for (int i = 0; i < 6; ++i)
        stored.push_back(*append_message(db(), m_conversation.id, i % 2 ? Role::Assistant : Role::User,
                                         "turn " + std::to_string(i)));
    auto other = *insert_conversation(db(), "Other");
    ASSERT_TRUE(is_ok(append_message(db(), other.id, Role::User, "untouched")));

    // Editing the third message removes positions 3 to 6 and stores the trimmed new text at
    // position 3 under a new id.
    auto replacement = replace_messages_from(db(), stored[2].id, "  turn 2, reworded ");
    ASSERT_TRUE(is_ok(replacement));
    EXPECT_NE(replacement->id, stored[2].id);
    EXPECT_EQ(replacement->role, Role::User);
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)),
              (std::vector<std::string>{"turn 0", "turn 1", "turn 2, reworded"}));
    EXPECT_EQ(scalar_int("SELECT seq FROM messages WHERE id = ?1", {replacement->id}), 3);
    // The other conversation's message must survive the edit.
    EXPECT_EQ(load_messages(db(), other.id)->size(), 1u);

    // Editing the first message empties the conversation down to the one replacement.
    auto first = replace_messages_from(db(), stored[0].id, "fresh start");
    ASSERT_TRUE(is_ok(first));
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)), std::vector<std::string>{"fresh start"});

    // stored[0] was removed by the previous edit, so its id is now unknown.
    EXPECT_EQ(replace_messages_from(db(), stored[0].id, "x").error(),
              core::CoreError::not_found("message " + stored[0].id));
    // Blank text is refused, and the content check below shows nothing was removed.
    EXPECT_EQ(replace_messages_from(db(), first->id, " ").error(),
              core::CoreError::invalid_input("message must not be empty"));
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)), std::vector<std::string>{"fresh start"});
}

TEST_F(Messages, RegeneratingDeletesFromAPositionAndCounts) {
    std::vector<ChatMessage> stored;
    for (auto const* text : {"q1", "a1", "q2", "a2", "a2 bis"})
        stored.push_back(*append_message(db(), m_conversation.id, Role::User, text));
    execute("UPDATE conversations SET updated_at = 5");
    // Deleting from the fourth of five messages removes positions 4 and 5, so the count returned
    // is 2.
    auto removed = delete_messages_from(db(), stored[3].id);
    ASSERT_TRUE(is_ok(removed));
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(contents(*load_messages(db(), m_conversation.id)), (std::vector<std::string>{"q1", "a1", "q2"}));
    // Regenerating also touches the conversation, so updated_at moves past the value set above.
    EXPECT_GT(get_conversation(db(), m_conversation.id)->updated_at, 5);
    EXPECT_EQ(delete_messages_from(db(), stored[3].id).error(), core::CoreError::not_found("message " + stored[3].id));
}

TEST_F(Messages, AnImportStoresTheConversationAndItsMessagesTogetherOrNothing) {
    std::vector<std::string> texts;
    for (int index = 1; index <= 10000; ++index)
        texts.push_back(fmt::format(" message {} ", index));
    std::vector<NewMessage> messages;
    for (std::size_t index = 0; index < texts.size(); ++index)
        messages.push_back({index % 2 == 0 ? Role::User : Role::Assistant, texts[index]});

    auto imported = insert_conversation_with_messages(db(), " Trip (imported) ", "qwen", messages);
    ASSERT_TRUE(is_ok(imported));
    EXPECT_EQ(imported->title, "Trip (imported)");
    EXPECT_EQ(imported->model_id, "qwen");
    EXPECT_EQ(*get_conversation(db(), imported->id), *imported);
    auto stored = load_messages(db(), imported->id);
    ASSERT_TRUE(is_ok(stored));
    ASSERT_EQ(stored->size(), 10000u);
    EXPECT_EQ((*stored)[0].content, "message 1");
    EXPECT_EQ((*stored)[9999].content, "message 10000");
    EXPECT_EQ((*stored)[9999].role, Role::Assistant);
    // Read as text, the largest seq must be exactly "10000": positions 1 to 10000 in one
    // conversation.
    EXPECT_EQ(scalar_text("SELECT max(seq) FROM messages WHERE conversation_id = ?1", {imported->id}), "10000");

    // A refused content stops the import before the database is touched; a failure half-way through
    // the inserts takes the conversation and every message stored before it back.
    auto const before = scalar_int("SELECT count(*) FROM conversations");
    std::vector<NewMessage> const refused = {{Role::User, "first"}, {Role::User, "  "}};
    // The second message is blank, so the import is refused as invalid input before anything is
    // written.
    EXPECT_EQ(insert_conversation_with_messages(db(), "Refused", std::nullopt, refused).error().kind,
              core::ErrorKind::InvalidInput);
    // This trigger lets positions 1 and 2 in, then fails the third insert of the next import.
    execute("CREATE TRIGGER refuse_third BEFORE INSERT ON messages WHEN NEW.seq = 3 "
            "BEGIN SELECT RAISE(ABORT, 'third refused'); END");
    auto half = insert_conversation_with_messages(db(), "Half", std::nullopt, std::span(messages).first(5));
    ASSERT_FALSE(half.has_value());
    EXPECT_EQ(half.error(), core::CoreError::storage("third refused"));
    // The "Half" conversation and its first two messages are gone, so the counts match those from
    // before the attempt.
    EXPECT_EQ(scalar_int("SELECT count(*) FROM conversations"), before);
    EXPECT_EQ(scalar_int("SELECT count(*) FROM messages"), 10000);
}
