#pragma once
// Each plug-in's private key-value pairs (the `plugin_storage` table). One per process over the shared
// database, shared by every plug-in run; any thread may call, and every call blocks on the database
// lock. A transaction holds that lock from its start to its end, and the calls its steps make on the
// same thread reuse the hold.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <storage/database.h>

namespace quelvarn::storage {

class PluginStorage {
public:
    explicit PluginStorage(SharedDatabase database);

    // The bytes of one plug-in's keys and values (bytes, not characters).
    [[nodiscard]] Result<std::uint64_t> bytes_used(std::string_view plugin_id);
    // None when the plug-in stored nothing under `key` (or a value that is not text).
    [[nodiscard]] Result<std::optional<std::string>> get(std::string_view plugin_id, std::string_view key);
    // Inserts or replaces the value, stamped with the time now.
    [[nodiscard]] Status set(std::string_view plugin_id, std::string_view key, std::string_view value);
    // Every pair of one plug-in (its uninstall).
    [[nodiscard]] Status remove_all(std::string_view plugin_id);

    // `steps` in one BEGIN IMMEDIATE transaction under one hold of the database lock, so a quota test
    // and the write after it are one step for other threads and other processes alike: committed when
    // the steps succeed, rolled back when they fail (their failure is answered) or throw (the exception
    // passes on). Inside the steps a nested transaction simply runs them.
    [[nodiscard]] Status transaction(std::function<Status()> const& steps);

private:
    // Runs `body` on the locked database: the hold of this store's transaction running on this thread,
    // else a lock of its own.
    template <typename T, typename Body> Result<T> with_database(Body&& body);

    SharedDatabase m_database;
};

} // namespace quelvarn::storage
