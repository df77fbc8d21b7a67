#include <storage/database.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <core/log.h>

#include "log_targets.h"
#include "migrations.h"
#include "statement.h"
#include "statement_cache.h"

namespace quelvarn::storage {

namespace {

Status create_parent_folder(std::filesystem::path const& path) {
    auto parent = path.parent_path();
    if (parent.empty())
        return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return core::fail(core::core_error_from_io(error));
    return {};
}

Result<Connection> open_connection(std::filesystem::path const& path) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (status != SQLITE_OK) {
        auto message = raw ? with_full_disk_cause(raw, sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(status));
        return core::fail(core::CoreError::storage(fmt::format("{}: {}", message, path.string())));
    }
    sqlite3_extended_result_codes(raw, 1);
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK)
        return core::fail(storage_error_from_sqlite(raw));
    return connection;
}

Result<std::int64_t> read_schema_version(sqlite3* handle) {
    auto statement = TRY(Statement::prepare(handle, "PRAGMA user_version"));
    if (!TRY(statement.step()))
        return 0;
    return statement.integer(0);
}

// Switching a new file to the write-ahead log takes an exclusive lock that SQLite does not wait for
// through the busy handler (a reader holding its shared lock could deadlock it), so processes starting
// together on a new file retry the switch themselves within the busy timeout.
Status switch_to_write_ahead_log(sqlite3* handle) {
    using namespace std::chrono_literals;
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto switched = execute_batch(handle, "PRAGMA journal_mode = WAL");
        if (switched || (sqlite3_errcode(handle) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return switched;
        std::this_thread::sleep_for(5ms);
    }
}

core::CoreError newer_schema(std::int64_t version, std::int64_t known) {
    return core::CoreError::storage(
        fmt::format("database schema v{} is newer than this build (v{}); update Quelvarn to open it", version, known));
}

// Applies the next missing migration, if any, in its own transaction; false once none is missing.
// The version is read again after the write lock is taken, so a process that starts beside another
// on a new file sees the migrations the other one committed instead of applying them a second time.
Result<bool> apply_next_migration(sqlite3* handle, std::span<char const* const> migrations) {
    auto transaction = TRY(Transaction::begin(handle));
    auto version = TRY(read_schema_version(handle));
    auto known = static_cast<std::int64_t>(migrations.size());
    if (version > known)
        return core::fail(newer_schema(version, known));
    if (version == known)
        return false;
    auto number = static_cast<std::size_t>(std::max<std::int64_t>(version, 0) + 1);
    TRY_VOID(execute_batch(handle, migrations[number - 1]));
    TRY_VOID(execute_batch(handle, fmt::format("PRAGMA user_version={}", number).c_str()));
    TRY_VOID(transaction.commit());
    core::log_info(kMigrationsLog, "applied database migration", {{"version", number}});
    return true;
}

} // namespace

void Connection::Close::operator()(sqlite3* handle) const {
    sqlite3_close_v2(handle);
}

Connection::Connection() = default;

Connection::Connection(sqlite3* handle)
    : m_handle(handle) {}

Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    // The kept statements belong to the handle being replaced and go before it.
    m_kept.reset();
    m_handle = std::move(other.m_handle);
    m_kept = std::move(other.m_kept);
    return *this;
}

Connection::~Connection() = default;

StatementCache& Connection::kept_statements() {
    if (!m_kept)
        m_kept = std::make_unique<StatementCache>();
    return *m_kept;
}

Result<Connection> open_database_with(std::filesystem::path const& path, std::span<char const* const> migrations) {
    TRY_VOID(create_parent_folder(path));
    auto connection = TRY(open_connection(path));
    auto* handle = connection.handle();
    // The version is read before anything writes: switching the journal rewrites the header of a file
    // that a newer build owns.
    auto version = TRY(read_schema_version(handle));
    auto known = static_cast<std::int64_t>(migrations.size());
    if (version > known)
        return core::fail(newer_schema(version, known));
    TRY_VOID(switch_to_write_ahead_log(handle));
    TRY_VOID(execute_batch(handle, "PRAGMA foreign_keys = ON;"));
    // Each migration commits on its own, so a failure keeps the ones before it and leaves the version
    // where they brought it.
    if (version < known)
        while (TRY(apply_next_migration(handle, migrations))) {
        }
    return connection;
}

Result<Connection> open_database(std::filesystem::path const& path) {
    return open_database_with(path, MIGRATIONS);
}

Result<SharedDatabase> open_shared_database(std::filesystem::path const& path) {
    return std::make_shared<Database>(TRY(open_database(path)));
}

Result<LockedDatabase> lock_database(Database& database) {
    auto guard = database.lock();
    if (!guard)
        return core::fail(core::CoreError::storage("database lock poisoned"));
    return std::move(*guard);
}

} // namespace quelvarn::storage
