#pragma once
// The plug-in registry: `registry.json` beside the plug-in folders, with its backup and damage recovery,
// and the operations that list, find, enable, grant and remove plug-ins. Any thread may call any
// operation; they block on file-system work. Changes are serialised by the registry's lock; reads take
// no lock because the file is only ever replaced by a rename. Nothing is cached: every operation reads
// the file again, so changes made by another process are seen.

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
#include <plugins/manifest.h>
#include <plugins/permission.h>

namespace quelvarn::plugins {

inline constexpr std::string_view kRegistryLogTarget = "quelvarn_plugins::registry";
inline constexpr std::string_view kRegistryFileName = "registry.json";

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

class PluginRegistry {
public:
    using LockGuard = core::PoisonableMutex<std::monostate>::Guard;

    PluginRegistry(std::filesystem::path plugins_dir, std::string host_api_version);

    std::filesystem::path const& plugins_dir() const { return m_plugins_dir; }
    std::string const& host_api_version() const { return m_host_api_version; }

    // Reads `registry.json`; a damaged file is kept as `.damaged` and the backup (or nothing) is used.
    [[nodiscard]] core::Result<RegistryState> load_registry() const;
    // Writes `.tmp` and renames it over `registry.json`, keeping the last readable file as `.bak`.
    // The caller holds the lock.
    [[nodiscard]] core::Status save_registry(RegistryState const& state) const;
    // Plugin failure "the plugin registry lock is poisoned" when a holder ended abnormally.
    [[nodiscard]] core::Result<LockGuard> lock_plugin_registry() const;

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
