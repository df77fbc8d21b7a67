#pragma once
// The application database: one SQLite connection per process, opened and migrated once, shared by
// every thread behind one poisonable lock. Every storage operation takes the lock for its own
// statements only.

#include <filesystem>
#include <memory>

#include <core/error.h>
#include <core/poisonable_mutex.h>

struct sqlite3;

namespace quelvarn::storage {

class StatementCache;

using core::Result;
using core::Status;

// The number of migrations this build knows; a file's `user_version` counts the ones it holds.
inline constexpr int CURRENT_SCHEMA_VERSION = 3;

// Owns one open SQLite connection (closed on destruction) and the statements it keeps prepared.
// Move-only; not safe to use from two threads at once, hence the lock around it.
class Connection {
public:
    Connection();
    explicit Connection(sqlite3* handle);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    sqlite3* handle() const { return m_handle.get(); }
    // The statements kept prepared on this connection (storage's own use).
    StatementCache& kept_statements();

private:
    struct Close {
        void operator()(sqlite3* handle) const;
    };
    std::unique_ptr<sqlite3, Close> m_handle;
    // After the handle: its statements are finalized before the connection closes.
    std::unique_ptr<StatementCache> m_kept;
};

// The shared connection: `AppState` and the command line hold it through a SharedDatabase.
using Database = core::PoisonableMutex<Connection>;
using SharedDatabase = std::shared_ptr<Database>;
// Exclusive use of the connection until it goes out of scope.
using LockedDatabase = Database::Guard;

// Opens (creating the file and its folders when missing) and migrates to CURRENT_SCHEMA_VERSION.
// Blocks on the file; failures: Io for the folder, Storage with SQLite's text for everything else,
// and Storage "database schema v{} is newer than this build (v3); update Quelvarn to open it".
[[nodiscard]] Result<Connection> open_database(std::filesystem::path const& path);

// open_database wrapped in the shared lock.
[[nodiscard]] Result<SharedDatabase> open_shared_database(std::filesystem::path const& path);

// Waits for the lock; a lock whose holder ended abnormally is Storage "database lock poisoned".
[[nodiscard]] Result<LockedDatabase> lock_database(Database& database);

} // namespace quelvarn::storage
