/*
 * Keeps each plug-in's key-value text in the plugin_storage table of a shared database. Outside a
 * transaction, each call locks the database only for its own query. transaction() locks once,
 * begins an IMMEDIATE transaction and records the locked database in a thread-local hold;
 * with_database then reuses that hold instead of locking again. The hold is keyed by the store's
 * address, so only calls on this same store and thread see it. A transaction() call nested inside
 * another one runs its steps in the outer transaction.
 */
#include <storage/plugin_storage.h>

#include <core/ids.h>

#include "statement.h"

namespace quelvarn::storage {

namespace {

// The database hold of the transaction running on this thread, and whose store it belongs to.
struct HeldDatabase {
    // The store whose transaction set the hold; with_database compares it with `this`.
    PluginStorage const* owner = nullptr;
    LockedDatabase* database = nullptr;
};
// Per thread, so steps that run on another thread do not see the hold and lock for themselves.
thread_local HeldDatabase t_held;

// Makes the hold visible to the steps of one transaction and takes it away however they end.
class HoldScope {
public:
    HoldScope(PluginStorage const* owner, LockedDatabase* database) { t_held = {owner, database}; }
    HoldScope(HoldScope const&) = delete;
    HoldScope& operator=(HoldScope const&) = delete;
    // Clears the hold even when the steps return early with a failure; it resets to empty rather
    // than restoring an earlier hold.
    ~HoldScope() { t_held = {}; }
};

} // namespace

PluginStorage::PluginStorage(SharedDatabase database)
    : m_database(std::move(database)) {}

// Inside this store's transaction on this thread, the body runs on the held database without
// locking. Otherwise the lock is taken here and released when `locked` goes out of scope after the
// body returns.
template <typename T, typename Body> Result<T> PluginStorage::with_database(Body&& body) {
    if (t_held.owner == this)
        return body(*t_held.database);
    auto locked = TRY(lock_database(*m_database));
    return body(locked);
}

Result<std::uint64_t> PluginStorage::bytes_used(std::string_view plugin_id) {
    return with_database<std::uint64_t>([&](LockedDatabase& database) -> Result<std::uint64_t> {
        // Sums byte lengths, not character counts, by casting to BLOB: key "ab" with value "héllo"
        // counts 2 + 6 = 8. COALESCE turns the empty sum of a plug-in with no rows into 0.
        auto statement =
            TRY(Statement::prepare(database->handle(),
                                   "SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), 0) "
                                   "FROM plugin_storage WHERE plugin_id = ?1",
                                   {plugin_id}));
        if (!TRY(statement.step()))
            return 0;
        auto const count = TRY(statement.integer(0));
        // A negative total is reported as 0 rather than wrapping around in the cast.
        return count < 0 ? 0 : static_cast<std::uint64_t>(count);
    });
}

Result<std::optional<std::string>> PluginStorage::get(std::string_view plugin_id, std::string_view key) {
    return with_database<std::optional<std::string>>(
        [&](LockedDatabase& database) -> Result<std::optional<std::string>> {
            auto statement = TRY(Statement::prepare(
                database->handle(), "SELECT value FROM plugin_storage WHERE plugin_id = ?1 AND key = ?2",
                {plugin_id, key}));
            if (!TRY(statement.step()))
                return std::optional<std::string>();
            auto value = statement.value(0);
            // value() yields a string for text and blob columns, so an integer, real or null value
            // comes back as nothing, like a missing key.
            if (auto* text = std::get_if<std::string>(&value))
                return std::optional<std::string>(std::move(*text));
            return std::optional<std::string>();
        });
}

Status PluginStorage::set(std::string_view plugin_id, std::string_view key, std::string_view value) {
    // The timestamp is taken before the lock, so time spent waiting is not counted.
    auto const now = core::unix_now();
    return with_database<void>([&](LockedDatabase& database) -> Status {
        // An upsert: an existing key keeps its row and gets the new value and updated_at.
        auto statement = TRY(Statement::prepare(database->handle(),
                                                "INSERT INTO plugin_storage (plugin_id, key, value, updated_at) "
                                                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (plugin_id, key) DO UPDATE SET "
                                                "value = excluded.value, updated_at = excluded.updated_at",
                                                {plugin_id, key, value, now}));
        TRY(statement.run());
        return {};
    });
}

Status PluginStorage::remove_all(std::string_view plugin_id) {
    // Removing a plug-in with no rows is not an error.
    return with_database<void>([&](LockedDatabase& database) -> Status {
        auto statement =
            TRY(Statement::prepare(database->handle(), "DELETE FROM plugin_storage WHERE plugin_id = ?1", {plugin_id}));
        TRY(statement.run());
        return {};
    });
}

Status PluginStorage::transaction(std::function<Status()> const& steps) {
    // A nested call runs the steps directly; the outer call commits or rolls back the work.
    if (t_held.owner == this)
        return steps();
    auto locked = TRY(lock_database(*m_database));
    // IMMEDIATE takes SQLite's write lock at once, so another process cannot measure in between.
    auto transaction = TRY(Transaction::begin(locked->handle()));
    {
        HoldScope hold(this, &locked);
        // On failure this returns at once; the hold ends and the Transaction destructor rolls back
        // while `locked` is still held.
        TRY_VOID(steps());
    }
    // The commit runs after the hold is cleared but while the lock from above is still held.
    return transaction.commit();
}

} // namespace quelvarn::storage
