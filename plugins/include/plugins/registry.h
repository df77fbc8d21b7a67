#pragma once
// The plug-in registry: `registry.json` beside the plug-in folders, with its backup and damage recovery,
// and the operations that list, find, enable, grant and remove plug-ins. Any thread may call any
// operation; they block on file-system work. Changes are serialised by the registry's lock (RegistryLock)
// across threads and processes: each one reads the file again under it, so a change made by another
// process (the window and command lines share the folder) is never overwritten. Reads take no lock
// because the file is only ever replaced by a rename. Nothing is cached.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <core/error.h>
#include <core/poisonable_mutex.h>
#include <platform/file_lock.h>
#include <plugins/manifest.h>
#include <plugins/permission.h>

namespace quelvarn::plugins {

inline constexpr std::string_view kRegistryLogTarget = "quelvarn_plugins::registry";
inline constexpr std::string_view kRegistryFileName = "registry.json";
// Hidden, so that no plug-in id can name it.
inline constexpr std::string_view kRegistryLockFileName = ".registry.lock";

struct PluginState {
    bool enabled = false;
    PermissionGrant grant;
    std::uint64_t installed_at = 0;
    std::optional<std::string> entry_sha256;

    bool operator==(PluginState const&) const = default;
};

struct RegistryState {
    std::map<std::string, PluginState> plugins; // ids in byte order

    bool operator==(RegistryState const&) const = default;
};

// The pretty layout of `registry.json` (two spaces, every key, nothing after the closing brace).
std::string write_registry_text(RegistryState const& state);
// Any layout; unknown keys ignored; a repeated id is allowed (the later entry wins). InvalidInput otherwise.
[[nodiscard]] core::Result<RegistryState> parse_registry_text(std::string_view text);

struct InstalledPlugin {
    PluginManifest manifest;
    bool enabled = false;
    PermissionGrant granted;
    std::uint64_t installed_at = 0;
    std::string path; // the plug-in folder, lossy UTF-8
    bool compatible = false;
    std::optional<std::string> entry_sha256; // the registry's digest, else the manifest's

    bool operator==(InstalledPlugin const&) const = default;
};

// The registry's lock, held from a change's first read to its save and final re-listing. Taken in this
// order: first the registry's mutex, which queues this process's threads, then an flock on
// `.registry.lock` in the plugins folder, which orders processes; released in the reverse order. The
// system drops the file lock when its holder dies, so a working folder or temporary file found while
// holding the lock belongs to no live change.
class RegistryLock {
public:
    RegistryLock(RegistryLock&&) noexcept = default;
    RegistryLock(RegistryLock const&) = delete;
    RegistryLock& operator=(RegistryLock const&) = delete;
    RegistryLock& operator=(RegistryLock&&) = delete;

private:
    friend class PluginRegistry;
    RegistryLock(core::PoisonableMutex<std::monostate>::Guard threads, platform::FileLock processes)
        : m_threads(std::move(threads))
        , m_processes(std::move(processes)) {}

    // Declared in taking order: members are destroyed in reverse.
    core::PoisonableMutex<std::monostate>::Guard m_threads;
    platform::FileLock m_processes;
};

class PluginRegistry {
public:
    PluginRegistry(std::filesystem::path plugins_dir, std::string host_api_version);

    std::filesystem::path const& plugins_dir() const { return m_plugins_dir; }
    std::string const& host_api_version() const { return m_host_api_version; }

    // Reads `registry.json`; a damaged file is kept as `.damaged` and the backup (or nothing) is used.
    [[nodiscard]] core::Result<RegistryState> load_registry() const;
    // Writes `.tmp` and renames it over `registry.json`, keeping the last readable file as `.bak`.
    // Only under the lock, which the caller shows by passing it.
    [[nodiscard]] core::Status save_registry(RegistryLock const& held, RegistryState const& state) const;
    // Waits for the lock. Plugin failure "the plugin registry lock is poisoned" when a thread of this
    // process ended abnormally while holding it; I/O failure when the lock file cannot be opened.
    [[nodiscard]] core::Result<RegistryLock> lock_plugin_registry() const;
    // Never waits: none while another thread or process holds the lock.
    [[nodiscard]] core::Result<std::optional<RegistryLock>> try_lock_plugin_registry() const;

    [[nodiscard]] core::Result<std::vector<InstalledPlugin>> scan_installed_plugins() const;
    [[nodiscard]] core::Result<InstalledPlugin> find_plugin(std::string_view id) const;
    [[nodiscard]] core::Result<InstalledPlugin> set_enabled(std::string_view id, bool enabled) const;
    [[nodiscard]] core::Result<InstalledPlugin> set_grant(std::string_view id, PermissionGrant const& grant) const;
    // Deletes the folder and the entry; the plug-in's storage rows are the caller's.
    [[nodiscard]] core::Status remove_plugin(std::string_view id) const;
    [[nodiscard]] core::Result<std::filesystem::path> plugin_dir_for(std::string_view id) const;

private:
    std::filesystem::path m_plugins_dir;
    std::string m_host_api_version;
    // Held in its own allocation so the registry can be moved into its owner.
    std::unique_ptr<core::PoisonableMutex<std::monostate>> m_lock;
};

} // namespace quelvarn::plugins
