/*
 * Stores the messages of conversations, each at a seq position counted from 1 within its
 * conversation. It appends at the end, inserts a new conversation together with its messages,
 * reads the history in order and cuts a conversation back from a given message. Writes that touch
 * several rows run in one transaction under the database lock, and each append, replacement or cut
 * also moves the conversation's updated_at. The statements of a chat turn are prepared once and
 * kept by the connection.
 */
#include <storage/conversations.h>
#include <storage/messages.h>

#include <array>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/text.h>

#include "chat_rows.h"

namespace quelvarn::storage {

namespace {

constexpr char kInsertMessage[] = "INSERT INTO messages "
                                  "(id, conversation_id, seq, role, content, error_code, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// For appends, updated_at is set to the message's own creation time rather than to a fresh clock
// reading.
constexpr char kTouchConversation[] = "UPDATE conversations SET updated_at = ?2 WHERE id = ?1";
// Removes the message at the given seq and every later one in the same conversation.
constexpr char kDeleteFromPosition[] = "DELETE FROM messages WHERE conversation_id = ?1 AND seq >= ?2";

core::CoreError message_not_found(std::string_view id) {
    return core::CoreError::not_found(fmt::format("message {}", core::excerpt(id)));
}

std::array<SqlParam, 7> insert_params(ChatMessage const& message, std::int64_t seq) {
    // The order follows ?1 to ?7 of kInsertMessage; an absent error_code binds NULL, and texts are
    // viewed, so `message` must outlive the statement's run.
    return {message.id,         message.conversation_id, seq, core::role_text(message.role), message.content,
            message.error_code, message.created_at};
}

// The statements of a chat turn (appending, reading the history) are kept by the connection.
Status insert_message(Connection& connection, ChatMessage const& message, std::int64_t seq) {
    auto statement = TRY(Statement::prepare_kept(connection, kInsertMessage, insert_params(message, seq)));
    TRY(statement.run());
    return {};
}

Status touch_conversation(Connection& connection, std::string_view conversation_id, std::int64_t now) {
    auto statement = TRY(Statement::prepare_kept(connection, kTouchConversation, {conversation_id, now}));
    TRY(statement.run());
    return {};
}

struct Position {
    std::string conversation_id;
    std::int64_t seq;
};

Result<Position> message_position(sqlite3* handle, std::string_view message_id) {
    auto statement =
        TRY(Statement::prepare(handle, "SELECT conversation_id, seq FROM messages WHERE id = ?1", {message_id}));
    if (!TRY(statement.step()))
        return core::fail(message_not_found(message_id));
    auto conversation_id = TRY(statement.text(0));
    auto seq = TRY(statement.integer(1));
    return Position{std::move(conversation_id), seq};
}

Result<std::int64_t> delete_from_position(sqlite3* handle, Position const& position) {
    auto statement = TRY(Statement::prepare(handle, kDeleteFromPosition, {position.conversation_id, position.seq}));
    return statement.run();
}

Result<std::int64_t> next_position(Connection& connection, std::string_view conversation_id) {
    auto statement = TRY(Statement::prepare_kept(
        connection, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE conversation_id = ?1", {conversation_id}));
    // An aggregate without GROUP BY always yields one row, so the step's answer needs no check.
    TRY(statement.step());
    return statement.integer(0);
}

// Inside a transaction: the message at the next position (computed under the lock, so two appends
// never share one), and its conversation touched.
Status store_at_end(Connection& connection, ChatMessage const& message) {
    auto seq = TRY(next_position(connection, message.conversation_id));
    TRY_VOID(insert_message(connection, message, seq));
    return touch_conversation(connection, message.conversation_id, message.created_at);
}

} // namespace

Result<std::vector<ChatMessage>> load_messages(Database& database, std::string_view conversation_id) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare_kept(*locked,
                                                 "SELECT id, conversation_id, role, content, error_code, created_at "
                                                 "FROM messages WHERE conversation_id = ?1 ORDER BY seq ASC",
                                                 {conversation_id}));
    std::vector<ChatMessage> messages;
    while (TRY(statement.step()))
        messages.push_back(TRY(message_from_row(statement)));
    return messages;
}

Result<ChatMessage> append_message(Database& database, std::string_view conversation_id, Role role,
                                   std::string_view content) {
    auto validated = TRY(core::validate_message_content(content));
    // The conversation is looked up under its own lock first, so an unknown id fails as not found
    // before anything is written.
    TRY(get_conversation(database, conversation_id));
    auto message = TRY(core::new_chat_message(std::string(conversation_id), role, validated, core::unix_now()));

    auto locked = TRY(lock_database(database));
    // The position, the insert and the touch are committed together or not at all.
    auto transaction = TRY(Transaction::begin(locked->handle()));
    TRY_VOID(store_at_end(*locked, message));
    TRY_VOID(transaction.commit());
    return message;
}

Result<SentMessage> append_sent_message(Database& database, std::string_view conversation_id,
                                        std::string_view content) {
    auto validated = TRY(core::validate_message_content(content));
    // Read before the lock is taken so that its placeholder title can be compared against in the
    // UPDATE below.
    auto const before = TRY(get_conversation(database, conversation_id));
    auto message = TRY(core::new_chat_message(std::string(conversation_id), Role::User, validated, core::unix_now()));
    // Derived and validated before locking even when it will not be used, so a failure here stops
    // the send before anything is stored.
    auto title = TRY(core::validate_title(core::title_from_message(message.content)));
    {
        auto locked = TRY(lock_database(database));
        auto* handle = locked->handle();
        auto transaction = TRY(Transaction::begin(handle));
        TRY_VOID(store_at_end(*locked, message));
        // Only while it still has the placeholder it was read with: a rename in between is kept.
        if (core::is_placeholder_title(before.title)) {
            auto rename =
                TRY(Statement::prepare_kept(*locked, "UPDATE conversations SET title = ?2 WHERE id = ?1 AND title = ?3",
                                            {conversation_id, title, before.title}));
            // No changed row means the title was changed in between; that is not an error.
            TRY(rename.run());
        }
        TRY_VOID(transaction.commit());
    }
    // Read after the lock is released, so the returned conversation shows the new title and
    // updated_at.
    auto conversation = TRY(get_conversation(database, conversation_id));
    return SentMessage{std::move(message), std::move(conversation)};
}

Result<Conversation> insert_conversation_with_messages(Database& database, std::string_view title,
                                                       std::optional<std::string> const& model_id,
                                                       std::span<NewMessage const> messages) {
    auto now = core::unix_now();
    auto validated_title = TRY(core::validate_title(title));
    // Every message gets the conversation's creation time and is validated before the lock is
    // taken, so one invalid message stores nothing.
    Conversation conversation{core::uuid_v4(), std::move(validated_title), model_id, now, now};
    std::vector<ChatMessage> rows;
    rows.reserve(messages.size());
    for (auto const& message : messages) {
        auto validated = TRY(core::validate_message_content(message.content));
        rows.push_back(TRY(core::new_chat_message(conversation.id, message.role, validated, now)));
    }
    auto locked = TRY(lock_database(database));
    auto* handle = locked->handle();
    auto transaction = TRY(Transaction::begin(handle));
    TRY_VOID(insert_conversation_row(handle, conversation));
    // One statement for every row: preparing it afresh for each cost more than the insert.
    std::optional<Statement> insert;
    // Positions count from 1 in the order the messages are given.
    std::int64_t seq = 0;
    for (auto const& row : rows) {
        auto const params = insert_params(row, ++seq);
        // The first row prepares the statement; each later row only rebinds it.
        if (insert)
            TRY_VOID(insert->rebind(params));
        else
            insert.emplace(TRY(Statement::prepare(handle, kInsertMessage, params)));
        TRY(insert->run());
    }
    TRY_VOID(transaction.commit());
    return conversation;
}

Result<ChatMessage> get_message(Database& database, std::string_view id) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(),
                                            "SELECT id, conversation_id, role, content, error_code, created_at "
                                            "FROM messages WHERE id = ?1",
                                            {id}));
    if (!TRY(statement.step()))
        return core::fail(message_not_found(id));
    return message_from_row(statement);
}

Status delete_message(Database& database, std::string_view id) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(), "DELETE FROM messages WHERE id = ?1", {id}));
    if (TRY(statement.run()) == 0)
        return core::fail(message_not_found(id));
    return {};
}

Result<ChatMessage> replace_messages_from(Database& database, std::string_view message_id, std::string_view content) {
    auto validated = TRY(core::validate_message_content(content));
    auto locked = TRY(lock_database(database));
    auto* handle = locked->handle();
    auto transaction = TRY(Transaction::begin(handle));
    // Read inside the transaction, so the delete and the insert act on the same position.
    auto position = TRY(message_position(handle, message_id));
    auto now = core::unix_now();
    auto replacement = TRY(core::new_chat_message(position.conversation_id, Role::User, validated, now));
    // The edited message and all after it go, then the replacement takes the edited message's seq:
    // editing seq 3 of 5 leaves 1, 2 and a new 3. The replacement always has the User role and a
    // new id.
    TRY(delete_from_position(handle, position));
    TRY_VOID(insert_message(*locked, replacement, position.seq));
    TRY_VOID(touch_conversation(*locked, position.conversation_id, now));
    TRY_VOID(transaction.commit());
    return replacement;
}

Result<std::int64_t> delete_messages_from(Database& database, std::string_view message_id) {
    auto locked = TRY(lock_database(database));
    auto* handle = locked->handle();
    auto transaction = TRY(Transaction::begin(handle));
    auto position = TRY(message_position(handle, message_id));
    // The count includes the message itself, so it is at least 1 when the message exists.
    auto removed = TRY(delete_from_position(handle, position));
    TRY_VOID(touch_conversation(*locked, position.conversation_id, core::unix_now()));
    TRY_VOID(transaction.commit());
    return removed;
}

} // namespace quelvarn::storage
