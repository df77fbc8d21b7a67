/*
 * Checks the storage statement helpers against a fresh migrated database from DatabaseTest, each
 * test first taking the database lock and passing the locked connection to every call. The first
 * test covers parameter binding, changed-row counts and the value kinds that query_first_row hands
 * back. The second checks that failures arrive as storage errors carrying SQLite's text or the
 * helper's own text. The third uses SQLite's list of prepared statements to check that
 * Statement::prepare_kept prepares a statement once and gets it back reset after each use.
 */
#include <storage/statement.h>

#include <sqlite3.h>

#include "statement.h"
#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

using ExecuteStatement = storage_test::DatabaseTest;

TEST_F(ExecuteStatement, BindsParametersAndCountsChangedRows) {
    auto locked = lock_database(db());
    ASSERT_TRUE(is_ok(locked));
    constexpr char kUpsert[] = "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4) "
                               "ON CONFLICT(plugin_id, key) DO UPDATE SET value = excluded.value, "
                               "updated_at = excluded.updated_at";
    std::string const hostile = "x'); DROP TABLE plugin_storage; --";
    // The hostile text is bound as parameter ?3, so it is stored as a plain value; the single
    // inserted row gives a count of 1.
    EXPECT_EQ(execute_statement(*locked, kUpsert, {"p", "k1", hostile, 1}).value(), 1);
    EXPECT_EQ(execute_statement(*locked, kUpsert, {"p", "k2", "v", 2}).value(), 1);
    // The key (p, k2) already exists, so the conflict clause turns this into an update, which
    // still counts as one changed row.
    EXPECT_EQ(execute_statement(*locked, kUpsert, {"p", "k2", "w", 3}).value(), 1);
    // Only k1 and k2 exist, so an UPDATE without WHERE changes 2 rows.
    EXPECT_EQ(execute_statement(*locked, "UPDATE plugin_storage SET updated_at = ?1", {9}).value(), 2);

    auto row =
        query_first_row(*locked, "SELECT value, updated_at, NULL, 1.5 FROM plugin_storage WHERE key = ?1", {"k1"});
    ASSERT_TRUE(is_ok(row));
    ASSERT_TRUE(row->has_value());
    // The value reads back byte for byte, which shows the hostile text was bound and not spliced
    // into the SQL.
    EXPECT_EQ((**row)[0], SqlValue(hostile));
    EXPECT_EQ((**row)[1], SqlValue(std::int64_t{9}));
    EXPECT_EQ((**row)[2], SqlValue(std::monostate{}));
    EXPECT_EQ((**row)[3], SqlValue(1.5));
    // A query that finds no row still succeeds and gives an empty optional.
    EXPECT_FALSE(query_first_row(*locked, "SELECT 1 FROM plugin_storage WHERE key = ?1", {"none"})->has_value());

    std::optional<std::string> absent;
    // An empty std::optional binds as NULL, and SQLite gives the result of IS NULL as the integer
    // 1.
    EXPECT_EQ(std::get<std::int64_t>((**query_first_row(*locked, "SELECT ?1 IS NULL", {absent}))[0]), 1);
    // A bool binds as an integer, so true reads back as 1.
    EXPECT_EQ(std::get<std::int64_t>((**query_first_row(*locked, "SELECT ?1", {true}))[0]), 1);
}

TEST_F(ExecuteStatement, FailuresAreStorageErrorsWithSqliteText) {
    auto locked = lock_database(db());
    ASSERT_TRUE(is_ok(locked));
    struct Case {
        std::string_view sql;
        std::string_view error;
    };
    // Each case fails at a different stage: SQLite's parser, SQLite's name lookup, or the helper's
    // own checks for statement count and parameter count.
    Case const cases[] = {
        {"SELEKT 1", R"(near "SELEKT": syntax error)"},
        {"INSERT INTO nowhere VALUES (1)", "no such table: nowhere"},
        {"SELECT 1; SELECT 2", "the SQL text holds more than one statement"},
        {"  ", "the SQL text holds no statement"},
        {"SELECT ?1", "the statement takes 1 parameters, 0 were given"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sql);
        auto result = execute_statement(*locked, c.sql);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), core::CoreError::storage(std::string(c.error)));
    }
    // A trailing semicolon followed by white space is not counted as a second statement.
    EXPECT_TRUE(is_ok(execute_statement(*locked, "SELECT 1;  \n")));
}

using KeptStatements = storage_test::DatabaseTest;

namespace {

// The statements the connection holds prepared, and how many of them are running.
struct Prepared {
    int count = 0;
    int running = 0;
    bool operator==(Prepared const&) const = default;
};

// sqlite3_next_stmt walks every statement prepared on the connection, and sqlite3_stmt_busy is
// true for one that has been stepped but not yet reset or run to its end.
Prepared prepared_on(sqlite3* handle) {
    Prepared prepared;
    for (auto* statement = sqlite3_next_stmt(handle, nullptr); statement;
         statement = sqlite3_next_stmt(handle, statement)) {
        ++prepared.count;
        prepared.running += sqlite3_stmt_busy(statement) ? 1 : 0;
    }
    return prepared;
}

} // namespace

TEST_F(KeptStatements, ArePreparedOnceAndComeBackReset) {
    execute("INSERT INTO settings (key, value) VALUES ('a', '1'), ('b', '2'), ('c', '3')");
    auto locked = lock_database(db());
    ASSERT_TRUE(is_ok(locked));
    auto& connection = **locked;
    constexpr char kQuery[] = "SELECT value FROM settings WHERE key >= ?1 ORDER BY key";
    // Only the first row is stepped, so the rows left unread would keep the statement running
    // unless it comes back reset.
    auto first_value = [&](std::string_view from) -> std::string {
        auto statement = Statement::prepare_kept(connection, kQuery, {from});
        EXPECT_TRUE(is_ok(statement));
        // Only the first row is read: the rest must not be left pending for the next use.
        return statement && *statement->step() ? *statement->text(0) : "";
    };
    struct Case {
        std::string_view from;
        std::string_view want;
    };
    // Using "a" a second time reuses the kept statement with new bindings, and "z" matches no row,
    // so the lambda returns "".
    Case const cases[] = {{"a", "1"}, {"b", "2"}, {"a", "1"}, {"z", ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(first_value(c.from), c.want);
        // One statement, kept, not running (so it holds no read transaction open).
        EXPECT_EQ(prepared_on(connection.handle()), (Prepared{1, 0}));
    }

    // The same text again while the kept one runs is a statement of its own, finalized after use.
    {
        auto outer = Statement::prepare_kept(connection, kQuery, {"a"});
        ASSERT_TRUE(is_ok(outer));
        ASSERT_TRUE(*outer->step());
        // The kept statement is busy in outer, so this call prepares a second statement for the
        // same text.
        EXPECT_EQ(first_value("c"), "3");
        // The count stays at 1 because the second statement is finalized after use; outer is the
        // one still running.
        EXPECT_EQ(prepared_on(connection.handle()), (Prepared{1, 1}));
        // The inner use did not disturb outer: its next row is still "2", the row for key b.
        ASSERT_TRUE(*outer->step());
        EXPECT_EQ(*outer->text(0), "2");
    }
    // Once outer leaves scope, the kept statement is reset and no longer runs.
    EXPECT_EQ(prepared_on(connection.handle()), (Prepared{1, 0}));

    // A failed binding hands the kept statement back too.
    auto refused = Statement::prepare_kept(connection, kQuery, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), core::CoreError::storage("the statement takes 1 parameters, 0 were given"));
    // The statement handed back after the failed binding works normally for the next call.
    EXPECT_EQ(first_value("b"), "2");
    EXPECT_EQ(prepared_on(connection.handle()), (Prepared{1, 0}));
}
