/*
 * Tests opening, migrating and locking the database file. A fresh file gets the whole schema in
 * write-ahead mode, with one logged event per migration. An older file gets only the migrations
 * past its user_version, and a newer one is refused and left untouched. A failed migration rolls
 * back alone. Open failures carry SQLite's or the system's text. A lock broken by a throwing
 * holder fails every later call. The schema's constraints hold. Helpers reach the file through a
 * bare SQLite connection, so these checks do not rely on the code they test.
 */
#include <storage/conversations.h>
#include <storage/database.h>
#include <storage/settings.h>
#include <storage/statement.h>

#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

#include <core/fd.h>
#include <core/log.h>

#include <test_support/small_tmpfs.h>

#include "migrations.h"
#include "test_database.h"

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

// The versions of the "applied database migration" events, in order.
std::vector<std::string> applied_versions(core::LogCapture const& capture) {
    std::vector<std::string> versions;
    // Only records with this exact message count. Any such record without a version field is
    // skipped after its level and target are checked.
    for (auto const& record : capture.records()) {
        if (record.message != "applied database migration")
            continue;
        EXPECT_EQ(record.level, core::LogLevel::Info);
        EXPECT_EQ(record.target, "quelvarn_storage::migrations");
        if (auto const* version = record.field("version"))
            versions.push_back(*version);
    }
    return versions;
}

// Reads a file with a bare SQLite connection, outside the module under test.
std::string raw_scalar(std::filesystem::path const& path, char const* sql) {
    // Opened read-only, so reading can neither migrate nor change the file. If preparing or
    // stepping fails, the empty string is returned.
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<char const*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return value;
}

void raw_execute(std::filesystem::path const& path, char const* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

// Lists the schema's own objects sorted by type and then name, joined by ", ". SQLite's internal
// objects, whose names start with "sqlite_", are left out.
constexpr char kSchemaObjects[] = "SELECT group_concat(type || ' ' || name, ', ') FROM "
                                  "(SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                  "ORDER BY type, name)";

} // namespace

TEST(OpenDatabase, AFreshFileGetsTheWholeSchemaInWriteAheadMode) {
    test::TempDir folder;
    // Two missing parent folders: opening must create them before it creates the file.
    auto path = folder / "missing/data/quelvarn.db";
    core::LogCapture capture;
    auto opened = open_shared_database(path);
    ASSERT_TRUE(is_ok(opened));

    auto locked = lock_database(**opened);
    ASSERT_TRUE(is_ok(locked));
    auto objects = query_first_row(*locked, kSchemaObjects);
    ASSERT_TRUE(is_ok(objects));
    EXPECT_EQ(std::get<std::string>((**objects)[0]),
              "index idx_conversations_updated, index idx_messages_conversation, table agent_grants, "
              "table conversations, table messages, table plugin_storage, table settings");
    // user_version ends at the last migration's number, matching the three logged events.
    EXPECT_EQ(std::get<std::int64_t>((**query_first_row(*locked, "PRAGMA user_version"))[0]), 3);
    EXPECT_EQ(std::get<std::string>((**query_first_row(*locked, "PRAGMA journal_mode"))[0]), "wal");
    EXPECT_EQ(std::get<std::int64_t>((**query_first_row(*locked, "PRAGMA foreign_keys"))[0]), 1);
    EXPECT_EQ(applied_versions(capture), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(CURRENT_SCHEMA_VERSION, 3);
}

TEST(OpenDatabase, ACurrentFileOpensWithoutAMigration) {
    test::TempDir folder;
    ASSERT_TRUE(is_ok(open_database(folder / "quelvarn.db")));
    core::LogCapture capture;
    ASSERT_TRUE(is_ok(open_database(folder / "quelvarn.db")));
    EXPECT_TRUE(applied_versions(capture).empty());
}

TEST(OpenDatabase, AnOlderFileGetsOnlyTheMissingMigrations) {
    test::TempDir folder;
    auto path = folder / "quelvarn.db";
    // Passing only the first migration leaves a file at version 1, like one made by an older
    // build.
    ASSERT_TRUE(is_ok(open_database_with(path, std::span(MIGRATIONS).first(1))));
    EXPECT_EQ(raw_scalar(path, "PRAGMA user_version"), "1");
    core::LogCapture capture;
    ASSERT_TRUE(is_ok(open_database(path)));
    EXPECT_EQ(applied_versions(capture), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(raw_scalar(path, "PRAGMA user_version"), "3");
}

// A newer build's file must stay byte for byte as it was, whichever journal it was left in, and no
// journal file of ours may appear beside it.
TEST(OpenDatabase, ANewerFileIsRefusedAndLeftAlone) {
    struct Case {
        std::string name;
        char const* journal_mode;
    };
    Case const cases[] = {{"write-ahead", "WAL"}, {"rollback journal", "DELETE"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        auto made = folder / "made.db";
        ASSERT_TRUE(is_ok(open_database(made)));
        // Version 4 is one past this build's current version.
        raw_execute(made, fmt::format("PRAGMA journal_mode = {}; PRAGMA user_version = 4;", c.journal_mode).c_str());
        auto path = folder / "quelvarn.db";
        // The bare connection has closed, so the copy is a single file, and any journal file found
        // beside it can only come from the refused open.
        std::filesystem::copy_file(made, path);
        auto before = core::read_file(path);
        ASSERT_TRUE(is_ok(before));

        core::LogCapture capture;
        auto opened = open_database(path);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), core::CoreError::storage(
                                      "database schema v4 is newer than this build (v3); update Quelvarn to open it"));
        EXPECT_TRUE(applied_versions(capture).empty());
        auto after = core::read_file(path);
        ASSERT_TRUE(is_ok(after));
        EXPECT_TRUE(*after == *before) << "the refused file changed";
        // These are the suffixes of SQLite's write-ahead log, shared-memory index and rollback
        // journal.
        for (auto suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(path.string() + suffix)) << suffix;
    }
}

TEST(OpenDatabase, AFailedMigrationKeepsTheEarlierOnesAndIsRetriedAlone) {
    test::TempDir folder;
    auto path = folder / "quelvarn.db";
    // Creates the table, then fails: the rollback must take the table away again.
    std::array<char const*, 3> const broken = {MIGRATIONS[0], MIGRATIONS[1],
                                               "CREATE TABLE agent_grants (id TEXT); SELECT no_such_function();"};
    {
        core::LogCapture capture; // one capture at a time: they share one buffer
        auto opened = open_database_with(path, broken);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), core::CoreError::storage("no such function: no_such_function"));
        // Migrations 1 and 2 are logged as applied before the third fails.
        EXPECT_EQ(applied_versions(capture), (std::vector<std::string>{"1", "2"}));
    }
    // The first two migrations stayed committed, and the third's table was rolled back, so each
    // migration commits on its own.
    EXPECT_EQ(raw_scalar(path, "PRAGMA user_version"), "2");
    EXPECT_EQ(raw_scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'plugin_storage'"), "1");
    EXPECT_EQ(raw_scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'agent_grants'"), "0");

    core::LogCapture retry;
    ASSERT_TRUE(is_ok(open_database(path)));
    // Reopening with the real migrations runs only the one that failed.
    EXPECT_EQ(applied_versions(retry), (std::vector<std::string>{"3"}));
}

TEST(OpenDatabase, FailuresCarryTheirOwnTexts) {
    test::TempDir folder;
    test::write_text_file(folder / "not-a-db", "this is plain text, long enough to fill a database header......");
    auto not_database = open_database(folder / "not-a-db");
    ASSERT_FALSE(not_database.has_value());
    // SQLite's own message comes through unchanged as a storage error.
    EXPECT_EQ(not_database.error(), core::CoreError::storage("file is not a database"));

    test::write_text_file(folder / "a-file", "x");
    // The parent folders cannot be made under a regular file, so this is an I/O error that carries
    // the system's error number.
    auto under_file = open_database(folder / "a-file/sub/quelvarn.db");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().kind, core::ErrorKind::Io);
    EXPECT_NE(under_file.error().text.find("(os error "), std::string::npos) << under_file.error().text;

    // A folder where the file should be cannot be opened as a database.
    std::filesystem::create_directories(folder / "a-folder");
    auto folder_path = folder / "a-folder";
    auto cannot_open = open_database(folder_path);
    ASSERT_FALSE(cannot_open.has_value());
    // This failure also names the path, which SQLite's message alone does not.
    EXPECT_EQ(cannot_open.error(), core::CoreError::storage("unable to open database file: " + folder_path.string()));
}

// SQLite words most failures of a full disk as "disk I/O error"; the system's text must come with it,
// so that the failure gets the disk-full code and the user learns what to free.
TEST(OpenDatabase, AFullDiskIsNamed) {
    test::TempDir folder;
    // The tmpfs holds 1 << 20 bytes, that is 1 MiB.
    auto answer = test::run_on_small_tmpfs(folder.path(), 1 << 20, [&]() -> std::string {
        auto outcome = [](core::Status const& status) {
            return status
                       ? std::string("ok")
                       : fmt::format("[{}] {}", core::interface_error_code(status.error()), status.error().display());
        };
        auto existing = folder / "existing.db";
        // The existing database is made before the disk fills, so on reopening it meets the full
        // disk only through its own writes.
        if (!open_database(existing))
            return "cannot make the database";
        if (!test::fill_up(folder.path()))
            return "the disk never filled";
        auto fresh = [&]() -> core::Status {
            TRY(open_database(folder / "fresh.db"));
            return {};
        }();
        auto reopened = [&]() -> core::Status {
            auto database = TRY(open_shared_database(existing));
            return store_settings(*database, AppSettings{});
        }();
        return outcome(fresh) + "\n" + outcome(reopened);
    });
    // No answer means the small tmpfs could not be mounted, so the test is skipped instead of
    // failed.
    if (!answer)
        GTEST_SKIP() << "this system allows no user namespaces for a small tmpfs";
    // A new file meets the full disk as "database or disk is full"; reopening a file needs its shared-memory
    // index, which SQLite reports as an I/O error.
    EXPECT_EQ(*answer, "[disk_full] storage error: database or disk is full\n"
                       "[disk_full] storage error: disk I/O error: No space left on device (os error 28)");
}

TEST(LockDatabase, ABrokenLockFailsEveryLaterOperation) {
    test::TempDir folder;
    auto opened = open_shared_database(folder / "quelvarn.db");
    ASSERT_TRUE(is_ok(opened));
    auto& database = **opened;
    // The exception leaves with_lock unchanged, and the lock stays marked as broken afterwards.
    EXPECT_THROW(database.with_lock([](Connection&) -> int { throw std::runtime_error("holder died"); }),
                 std::runtime_error);

    // Every later call, whether it reads or writes, returns this same error without touching the
    // file.
    auto const poisoned = core::CoreError::storage("database lock poisoned");
    EXPECT_EQ(lock_database(database).error(), poisoned);
    EXPECT_EQ(load_settings(database).error(), poisoned);
    EXPECT_EQ(store_settings(database, AppSettings{}).error(), poisoned);
    EXPECT_EQ(insert_conversation(database, "title").error(), poisoned);
    EXPECT_EQ(list_conversations(database).error(), poisoned);
}

using Schema = storage_test::DatabaseTest;

TEST_F(Schema, ConstraintsAreEnforced) {
    auto locked = lock_database(db());
    ASSERT_TRUE(is_ok(locked));
    auto run = [&](char const* sql) { return execute_statement(*locked, sql); };
    ASSERT_TRUE(is_ok(run("INSERT INTO conversations VALUES ('c1', 't', NULL, 1, 1)")));
    // The row is valid and refers to c1, so the refused inserts below each break exactly one rule.
    ASSERT_TRUE(is_ok(run("INSERT INTO messages VALUES ('m1', 'c1', 1, 'user', 'hi', NULL, 1)")));

    struct Case {
        char const* sql;
        char const* error;
    };
    Case const refused[] = {
        {"INSERT INTO messages VALUES ('m2', 'nobody', 1, 'user', 'hi', NULL, 1)", "FOREIGN KEY constraint failed"},
        {"INSERT INTO messages VALUES ('m2', 'c1', 2, 'robot', 'hi', NULL, 1)", "CHECK constraint failed: role IN "
                                                                                "('system', 'user', 'assistant')"},
        {"INSERT INTO messages VALUES ('m2', 'c1', 1, 'user', 'hi', NULL, 1)",
         "UNIQUE constraint failed: messages.conversation_id, messages.seq"},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.sql);
        auto result = run(c.sql);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), core::CoreError::storage(c.error));
    }

    // The count of changed rows is returned, which is 1 here.
    auto deleted = run("DELETE FROM conversations WHERE id = 'c1'");
    ASSERT_TRUE(is_ok(deleted));
    EXPECT_EQ(*deleted, 1);
    // The message went with its conversation: deleting the parent also removed the child row that
    // refers to it.
    EXPECT_EQ(std::get<std::int64_t>((**query_first_row(*locked, "SELECT count(*) FROM messages"))[0]), 0);
}
