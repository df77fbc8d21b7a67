/*
 * Keeps per-plugin state (enabled flag, permission grant, install time, entry digest) in a
 * registry file inside the plugins folder and merges it with the plugin folders found on disk.
 * Each change takes a lock that is both an in-process poisonable mutex and a file lock, reloads
 * the file, edits one entry and saves. Loading tolerates a damaged file by keeping a copy of it
 * and falling back to the backup that save_registry writes, or else to an empty state.
 * scan_installed_plugins reads the manifest of every folder not named with a leading dot and fills
 * in the stored state.
 */
#include <plugins/registry.h>

#include <algorithm>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/text.h>

namespace quelvarn::plugins {

using core::CoreError;
using core::Result;
using core::Status;
namespace fs = std::filesystem;

namespace {

// An unreadable file is an error, while an unparsable one gives an empty optional; load_registry
// treats both as having no good copy.
Result<std::optional<RegistryState>> read_state_file(fs::path const& path) {
    auto text = core::read_file(path);
    if (!text)
        return core::fail(CoreError::io(fmt::format("cannot read {}: {}", path.string(), text.error().text)));
    auto state = parse_registry_text(*text);
    if (!state)
        return std::optional<RegistryState>();
    return std::optional<RegistryState>(std::move(*state));
}

bool path_exists(fs::path const& path) {
    struct stat info {};
    // Any stat failure, not only ENOENT, counts as absent.
    return ::stat(path.c_str(), &info) == 0;
}

// The grant used for plugins the registry has no entry for.
PermissionGrant const kEmptyGrant{};

CoreError poisoned() {
    return CoreError::plugin("the plugin registry lock is poisoned");
}

} // namespace

PluginRegistry::PluginRegistry(fs::path plugins_dir, std::string host_api_version)
    : m_plugins_dir(std::move(plugins_dir))
    , m_host_api_version(std::move(host_api_version))
    , m_lock(std::make_unique<core::PoisonableMutex<std::monostate>>()) {}

Result<RegistryState> PluginRegistry::load_registry() const {
    auto path = m_plugins_dir / kRegistryFileName;
    // A missing file counts as a fresh install: empty state and no damage handling.
    if (!path_exists(path))
        return RegistryState{};
    auto text = core::read_file(path);
    if (!text)
        return core::fail(CoreError::io(fmt::format("cannot read {}: {}", path.string(), text.error().text)));
    if (auto state = parse_registry_text(*text))
        return std::move(*state);

    // The damaged file is copied aside first, replacing any earlier damaged copy; a failed copy is
    // ignored so loading still goes on.
    auto damaged = m_plugins_dir / "registry.json.damaged";
    std::error_code ignored;
    fs::copy_file(path, damaged, fs::copy_options::overwrite_existing, ignored);
    auto backup_path = m_plugins_dir / "registry.json.bak";
    if (path_exists(backup_path)) {
        auto backup = read_state_file(backup_path);
        if (backup && *backup) {
            core::log_warn(kRegistryLogTarget, "the plugin registry was damaged; restored the last good copy",
                           {{"kept", damaged}});
            // The restored state is returned but not written back; the damaged file stays until
            // the next save replaces it.
            return std::move(**backup);
        }
    }
    core::log_warn(kRegistryLogTarget,
                   "the plugin registry was damaged and no good copy exists; every plugin starts disabled",
                   {{"kept", damaged}});
    // With an empty state, scan_installed_plugins finds no stored entries, so every plugin reads
    // as disabled with the default grant.
    return RegistryState{};
}

// Only a holder of a RegistryLock can call this. The current file becomes the backup only if it
// parses, so a damaged file never replaces the last good backup, and a failed backup write is
// ignored.
Status PluginRegistry::save_registry(RegistryLock const&, RegistryState const& state) const {
    auto text = write_registry_text(state);
    auto path = m_plugins_dir / kRegistryFileName;
    if (auto current = core::read_file(path); current && parse_registry_text(*current))
        (void)core::write_file_atomic(m_plugins_dir / "registry.json.bak", *current);
    if (auto written = core::write_file_atomic(path, text); !written)
        return core::fail(CoreError::io(fmt::format("cannot save {}: {}", path.string(), written.error().text)));
    return {};
}

Result<RegistryLock> PluginRegistry::lock_plugin_registry() const {
    // The thread mutex is taken before the file lock; if the file lock fails, the thread guard is
    // released when it leaves scope.
    auto threads = m_lock->lock();
    if (!threads)
        return core::fail(poisoned());
    auto processes = TRY(platform::FileLock::acquire(m_plugins_dir / kRegistryLockFileName));
    return RegistryLock(std::move(*threads), std::move(processes));
}

Result<std::optional<RegistryLock>> PluginRegistry::try_lock_plugin_registry() const {
    // Non-blocking variant: a busy mutex or a busy file lock gives an empty optional rather than
    // an error, while poisoning is still an error.
    auto [attempt, threads] = m_lock->try_lock();
    if (attempt == core::PoisonableMutex<std::monostate>::Attempt::Poisoned)
        return core::fail(poisoned());
    if (!threads)
        return std::optional<RegistryLock>();
    auto processes = TRY(platform::FileLock::try_acquire(m_plugins_dir / kRegistryLockFileName));
    if (!processes)
        return std::optional<RegistryLock>();
    return std::optional<RegistryLock>(RegistryLock(std::move(*threads), std::move(*processes)));
}

Result<fs::path> PluginRegistry::plugin_dir_for(std::string_view id) const {
    // The id must be a single valid path component, so the result is always a direct child of the
    // plugins folder.
    auto checked = check_path_component(id);
    if (!checked)
        return core::fail(CoreError::plugin(fmt::format("plugin id: {}", checked.error().display())));
    return m_plugins_dir / *checked;
}

// Listing errors stop the scan and fail the whole call; a folder whose manifest cannot be read is
// logged and skipped.
Result<std::vector<InstalledPlugin>> PluginRegistry::scan_installed_plugins() const {
    auto state = TRY(load_registry());
    std::error_code error;
    fs::directory_iterator entries(m_plugins_dir, error);
    if (error)
        return core::fail(
            CoreError::io(fmt::format("cannot list {}: {}", m_plugins_dir.string(), core::os_error_text(error))));
    std::vector<InstalledPlugin> plugins;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        auto const& entry = *entries;
        // Working folders come and go while another process installs: skipped unread.
        if (entry.path().filename().native().starts_with('.'))
            continue;
        // symlink_status keeps links from being followed, so only real folders count as plugins.
        auto type = entry.symlink_status(error).type();
        if (type == fs::file_type::not_found) {
            error.clear(); // moved aside by an update since the folder was read
            continue;
        }
        if (error)
            break;
        if (type != fs::file_type::directory)
            continue;
        auto manifest = read_manifest(entry.path());
        if (!manifest) {
            core::log_warn(kRegistryLogTarget, "skipping unreadable plugin package",
                           {{"dir", entry.path()}, {"error", manifest.error().display()}});
            continue;
        }
        InstalledPlugin plugin;
        auto found = state.plugins.find(manifest->id);
        PluginState const* stored = found == state.plugins.end() ? nullptr : &found->second;
        // A failure of the compatibility check itself aborts the whole scan, not just this plugin.
        plugin.compatible = TRY(host_api_compatible(m_host_api_version, manifest->host_api));
        plugin.enabled = stored && stored->enabled;
        plugin.granted = stored ? stored->grant : kEmptyGrant;
        plugin.installed_at = stored ? stored->installed_at : 0;
        plugin.path = core::lossy_utf8(entry.path().native());
        // A digest stored in the registry takes precedence over the manifest's own sha256 field.
        plugin.entry_sha256 = stored && stored->entry_sha256 ? stored->entry_sha256 : manifest->sha256;
        plugin.manifest = std::move(*manifest);
        plugins.push_back(std::move(plugin));
    }
    if (error)
        return core::fail(
            CoreError::io(fmt::format("cannot list {}: {}", m_plugins_dir.string(), core::os_error_text(error))));
    // Sorted by id; the sort is stable, so folders declaring the same id keep their listing order
    // and find_plugin returns the first.
    std::stable_sort(plugins.begin(), plugins.end(),
                     [](auto const& left, auto const& right) { return left.manifest.id < right.manifest.id; });
    return plugins;
}

Result<InstalledPlugin> PluginRegistry::find_plugin(std::string_view id) const {
    // Each lookup rescans the folder and reloads the registry.
    auto plugins = TRY(scan_installed_plugins());
    for (auto& plugin : plugins)
        if (plugin.manifest.id == id)
            return std::move(plugin);
    return core::fail(CoreError::not_found(fmt::format("plugin {}", core::excerpt(id))));
}

Result<InstalledPlugin> PluginRegistry::set_enabled(std::string_view id, bool enabled) const {
    // The plug-in is looked up under the lock too, so that another process cannot remove it in between.
    auto held = TRY(lock_plugin_registry());
    auto plugin = TRY(find_plugin(id));
    // Disabling an incompatible plugin is allowed; only enabling it is refused.
    if (enabled && !plugin.compatible)
        return core::fail(
            CoreError::plugin(fmt::format("plugin {} is not compatible with host API {}", id, m_host_api_version)));
    // Reloaded under the lock instead of reusing find_plugin's view, so entries saved by others
    // since then are kept.
    auto state = TRY(load_registry());
    state.plugins[std::string(id)].enabled = enabled;
    TRY_VOID(save_registry(held, state));
    // Returns a fresh scan, so the result reflects the file just saved.
    return find_plugin(id);
}

Result<InstalledPlugin> PluginRegistry::set_grant(std::string_view id, PermissionGrant const& grant) const {
    auto held = TRY(lock_plugin_registry());
    auto plugin = TRY(find_plugin(id));
    auto const& declared = plugin.manifest.permissions;
    // Every granted permission must be one the manifest declares; the first one that is not fails
    // the call before anything is saved.
    for (auto permission : grant.granted)
        if (std::find(declared.begin(), declared.end(), permission) == declared.end())
            return core::fail(CoreError::permission_denied(
                fmt::format("plugin {} did not declare {}", id, permission_display_name(permission))));
    auto granted = [&](Permission permission) {
        return std::find(grant.granted.begin(), grant.granted.end(), permission) != grant.granted.end();
    };
    // Network and scoped filesystem permissions are refused when no list is given to scope them.
    if (granted(Permission::NetworkHosts) && grant.allowed_hosts.empty())
        return core::fail(CoreError::invalid_input("network_hosts granted without any allowed host"));
    if ((granted(Permission::FsReadScoped) || granted(Permission::FsWriteScoped)) && grant.allowed_paths.empty())
        return core::fail(CoreError::invalid_input("scoped filesystem access granted without any allowed path"));
    auto state = TRY(load_registry());
    state.plugins[std::string(id)].grant = grant;
    TRY_VOID(save_registry(held, state));
    return find_plugin(id);
}

Status PluginRegistry::remove_plugin(std::string_view id) const {
    // The id is checked before locking, so an invalid id fails without waiting for the lock.
    auto dir = TRY(plugin_dir_for(id));
    auto held = TRY(lock_plugin_registry());
    std::error_code error;
    // A link or a plain file with that name counts as not installed and is left untouched.
    if (fs::symlink_status(dir, error).type() != fs::file_type::directory)
        return core::fail(CoreError::not_found(fmt::format("plugin {}", core::excerpt(id))));
    // The folder is removed before the registry entry, so if the save below fails, the files are
    // already gone.
    fs::remove_all(dir, error);
    if (error)
        return core::fail(CoreError::io(fmt::format("cannot remove {}: {}", dir.string(), core::os_error_text(error))));
    auto state = TRY(load_registry());
    state.plugins.erase(std::string(id));
    TRY_VOID(save_registry(held, state));
    core::log_info(kRegistryLogTarget, "plugin uninstalled", {{"plugin", std::string(id)}});
    return {};
}

} // namespace quelvarn::plugins
