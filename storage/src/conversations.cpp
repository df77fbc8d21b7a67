/*
 * Reads and writes the conversations table: fetching one by id, listing all with the most recently
 * updated first, inserting, renaming, changing the model and deleting, plus the LIKE search that
 * conversation_search builds on. Every function takes the database lock itself. Updates release it
 * before reading the row back through get_conversation, which locks again. Where a row is expected
 * and the id matches none, the answer is a not-found error.
 */
#include <storage/conversations.h>

#include <algorithm>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/model_id.h>
#include <core/text.h>

#include "chat_rows.h"

namespace quelvarn::storage {

namespace {

core::CoreError conversation_not_found(std::string_view id) {
    return core::CoreError::not_found(fmt::format("conversation {}", core::excerpt(id)));
}

// Runs an UPDATE of one conversation by id (?1) and reads the conversation back after the lock is
// released.
Result<Conversation> update_and_read_back(Database& database, std::string_view id, std::string_view sql,
                                          SqlParam const& value) {
    {
        // The lock lives only in this block, because get_conversation takes the lock itself and is
        // called only after the block has released it.
        auto locked = TRY(lock_database(database));
        // The SQL must use ?2 for the new value and ?3 for the time; both updates also move
        // updated_at, which moves the conversation to the top of the listing.
        auto statement = TRY(Statement::prepare(locked->handle(), sql, {id, value, core::unix_now()}));
        // No changed row means no conversation has this id.
        if (TRY(statement.run()) == 0)
            return core::fail(conversation_not_found(id));
    }
    // The read-back takes the lock separately, so a change another thread makes in between shows
    // in the returned conversation.
    return get_conversation(database, id);
}

} // namespace

Result<Conversation> get_conversation(Database& database, std::string_view id) {
    auto locked = TRY(lock_database(database));
    // Kept: every chat turn reads its conversation.
    auto statement = TRY(Statement::prepare_kept(*locked,
                                                 "SELECT id, title, model_id, created_at, updated_at "
                                                 "FROM conversations WHERE id = ?1",
                                                 {id}));
    if (!TRY(statement.step()))
        return core::fail(conversation_not_found(id));
    return conversation_from_row(statement);
}

// Takes no lock itself: the caller holds it, and insert_conversation_with_messages calls this
// inside its transaction.
Status insert_conversation_row(sqlite3* handle, Conversation const& conversation) {
    auto statement = TRY(Statement::prepare(handle,
                                            "INSERT INTO conversations (id, title, model_id, created_at, updated_at) "
                                            "VALUES (?1, ?2, ?3, ?4, ?5)",
                                            {conversation.id, conversation.title, conversation.model_id,
                                             conversation.created_at, conversation.updated_at}));
    TRY(statement.run());
    return {};
}

Result<Conversation> insert_conversation(Database& database, std::string_view title) {
    auto now = core::unix_now();
    auto validated = TRY(core::validate_title(title));
    // A new conversation has no model yet, and its created and updated times are equal.
    Conversation conversation{core::uuid_v4(), std::move(validated), std::nullopt, now, now};
    auto locked = TRY(lock_database(database));
    TRY_VOID(insert_conversation_row(locked->handle(), conversation));
    return conversation;
}

Result<Conversation> update_conversation_title(Database& database, std::string_view id, std::string_view title) {
    auto validated = TRY(core::validate_title(title));
    return update_and_read_back(database, id, "UPDATE conversations SET title = ?2, updated_at = ?3 WHERE id = ?1",
                                validated);
}

Result<Conversation> update_conversation_model(Database& database, std::string_view id,
                                               std::optional<std::string> const& model_id) {
    // Only a given id is length-checked; an absent one binds NULL and clears the conversation's
    // model.
    if (model_id)
        TRY_VOID(core::check_model_id_length(*model_id, "a conversation's model id"));
    return update_and_read_back(database, id, "UPDATE conversations SET model_id = ?2, updated_at = ?3 WHERE id = ?1",
                                model_id);
}

Result<std::vector<Conversation>> list_conversations(Database& database) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(), "SELECT id, title, model_id, created_at, updated_at "
                                                              "FROM conversations "
                                                              "ORDER BY updated_at DESC, created_at DESC, id DESC"));
    std::vector<Conversation> conversations;
    while (TRY(statement.step()))
        conversations.push_back(TRY(conversation_from_row(statement)));
    return conversations;
}

Status delete_conversation(Database& database, std::string_view id) {
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(), "DELETE FROM conversations WHERE id = ?1", {id}));
    if (TRY(statement.run()) == 0)
        return core::fail(conversation_not_found(id));
    return {};
}

std::string escape_like_char(std::string_view text, char character) {
    std::string escaped;
    escaped.reserve(text.size());
    // Puts a backslash before each occurrence of `character`; escaping '%' in "50%" gives "50\%".
    for (char c : text) {
        if (c == character)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string like_pattern(std::string_view query) {
    // Backslashes are escaped first, so the ones added for '%' and '_' are not doubled; "a_b%"
    // becomes "%a\_b\%%", which matches that text literally anywhere in a value.
    auto escaped = escape_like_char(escape_like_char(escape_like_char(query, '\\'), '%'), '_');
    return "%" + escaped + "%";
}

std::uint32_t clamp_search_limit(std::uint32_t limit) {
    // Zero becomes 1 and anything above 200 becomes 200.
    return std::clamp<std::uint32_t>(limit, 1, 200);
}

Result<std::vector<ConversationSearchRow>> search_conversation_rows(Database& database, std::string_view query,
                                                                    std::uint32_t limit) {
    auto pattern = like_pattern(query);
    auto locked = TRY(lock_database(database));
    auto statement = TRY(Statement::prepare(locked->handle(),
                                            R"sql(SELECT c.id, c.title, c.model_id, c.created_at, c.updated_at,
       (SELECT m.content FROM messages m
        WHERE m.conversation_id = c.id
          AND m.content LIKE ?1 ESCAPE '\'
        ORDER BY m.seq ASC LIMIT 1) AS hit,
       (c.title LIKE ?1 ESCAPE '\') AS title_match
FROM conversations c
WHERE c.title LIKE ?1 ESCAPE '\'
   OR EXISTS (SELECT 1 FROM messages m
              WHERE m.conversation_id = c.id
                AND m.content LIKE ?1 ESCAPE '\')
ORDER BY c.updated_at DESC
LIMIT ?2)sql",
                                            {pattern, clamp_search_limit(limit)}));
    std::vector<ConversationSearchRow> rows;
    while (TRY(statement.step())) {
        auto conversation = TRY(conversation_from_row(statement));
        // Column 5 is the earliest matching message by seq, NULL when only the title matched;
        // column 6 is the title test as 0 or 1.
        auto hit = TRY(statement.optional_text(5));
        auto title_match = TRY(statement.integer(6)) != 0;
        rows.push_back({std::move(conversation), std::move(hit), title_match});
    }
    return rows;
}

} // namespace quelvarn::storage
