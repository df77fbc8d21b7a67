/*
 * Installs a plug-in package from a folder and tidies up after installs that stopped partway.
 * install_plugin_package first does the checks that need no shared state: the source is a
 * directory, its manifest reads and validates, the host API matches and any declared entrypoint is
 * a regular file inside the package. Only then does it take the registry lock and hand over to
 * install_locked. install_locked copies the package into a staging folder while computing the
 * entry digest, runs the optional entry check, moves any existing plug-in folder aside, renames
 * the staging folder into place and records a fresh entry. restore_plugin_updates runs at start
 * and uses the same lock to clear what dead installs left behind.
 */
#include <plugins/install.h>

#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>

#include "package_copy.h"

namespace quelvarn::plugins {

using core::CoreError;
using core::Result;
using core::Status;
namespace fs = std::filesystem;

namespace {

// Errors are ignored because this runs only on cleanup paths, where the failure already in hand is
// the one reported.
void remove_quietly(fs::path const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Uses lstat rather than fs::exists, so a symbolic link at the path counts as present even when
// its target is missing; fs::rename then moves the link itself aside.
bool exists_no_follow(fs::path const& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

CoreError rename_failure(fs::path const& from, fs::path const& to, std::error_code const& error) {
    return CoreError::io(
        fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), core::os_error_text(error)));
}

// Steps under the registry's lock: copy, check, swap in, record; every failure puts things back.
Result<InstalledPlugin> install_locked(PluginRegistry const& registry, RegistryLock const& held, fs::path const& source,
                                       PluginManifest const& manifest, EntryCheck const& check) {
    auto destination = TRY(registry.plugin_dir_for(manifest.id));
    // The stamp makes the staging and aside names unique to this install, so leftovers of an
    // earlier dead install of the same id cannot collide. Both names begin with '.', which
    // check_path_component refuses in ids, so they can never be a plug-in's own folder.
    auto stamp = std::to_string(static_cast<std::uint64_t>(core::unix_now_nanos()));
    auto staging = registry.plugins_dir() / fmt::format(".staging-{}-{}", manifest.id, stamp);

    std::error_code error;
    fs::create_directories(staging, error);
    if (error) {
        remove_quietly(staging);
        return core::fail(
            CoreError::io(fmt::format("cannot create {}: {}", staging.string(), core::os_error_text(error))));
    }
    auto declared = manifest.sha256 ? std::optional<std::string_view>(*manifest.sha256) : std::nullopt;
    auto entrypoint = manifest.entrypoint ? std::optional<std::string_view>(*manifest.entrypoint) : std::nullopt;
    // Copies into the staging folder, never into the live one; the resulting digest becomes the
    // entry's entry_sha256 below.
    auto copied = copy_package_with_entry_digest(source, staging, entrypoint, declared);
    if (!copied) {
        remove_quietly(staging);
        return core::fail(copied.error());
    }
    auto digest = std::move(*copied);
    // The check sees the staged copy rather than the source, so what passes is exactly what gets
    // installed. With no check or no entrypoint the step is skipped, and a resolve failure inside
    // the lambda becomes its error through TRY.
    if (check && entrypoint) {
        auto checked = [&]() -> Status { return check(TRY(resolve_in_package(staging, *entrypoint))); }();
        if (!checked) {
            remove_quietly(staging);
            return core::fail(checked.error());
        }
    }

    // Reuses the same stamp, so a leftover aside folder can be matched to its id by restore_entry.
    auto aside = registry.plugins_dir() / fmt::format(".previous-{}-{}", manifest.id, stamp);
    // Tells each later failure path whether there is an old folder to rename back.
    bool moved_aside = false;
    if (exists_no_follow(destination)) {
        fs::rename(destination, aside, error);
        if (error) {
            remove_quietly(staging);
            return core::fail(rename_failure(destination, aside, error));
        }
        moved_aside = true;
    }
    fs::rename(staging, destination, error);
    if (error) {
        // The failure is built before the restore rename reuses `error`, so the reported message
        // names the first failed rename.
        auto failure = rename_failure(staging, destination, error);
        if (moved_aside)
            fs::rename(aside, destination, error);
        remove_quietly(staging);
        return core::fail(failure);
    }

    // Reads the registry again under the lock, so entries other processes changed are kept. A
    // reinstall over an existing id resets that entry: disabled, empty grant, a new installed_at
    // and the new digest.
    auto recorded = [&]() -> Status {
        auto state = TRY(registry.load_registry());
        auto& entry = state.plugins[manifest.id];
        entry.installed_at = static_cast<std::uint64_t>(core::unix_now());
        entry.enabled = false;
        entry.grant = PermissionGrant{};
        entry.entry_sha256 = digest;
        return registry.save_registry(held, state);
    }();
    if (!recorded) {
        // Removes the new folder and renames the old one back, so the folder and the registry
        // describe the same plug-in again.
        remove_quietly(destination);
        if (moved_aside)
            fs::rename(aside, destination, error);
        return core::fail(recorded.error());
    }
    // The previous copy is deleted only once the registry already records the new one.
    if (moved_aside)
        remove_quietly(aside);
    core::log_info(kRegistryLogTarget, "plugin installed", {{"plugin", manifest.id}, {"version", manifest.version}});
    // Lists the plug-in again from disk while `held` is still alive in the caller, so the result
    // reflects the saved state.
    return registry.find_plugin(manifest.id);
}

// The id of ".previous-{id}-{n}": the rest of the name up to its last '-'.
std::string_view aside_id(std::string_view rest) {
    // Takes the last '-' because ids may contain '-'. For example, "my-plugin-1700" gives
    // "my-plugin"; a rest with no '-' is returned whole.
    auto dash = rest.rfind('-');
    return dash == std::string_view::npos ? rest : rest.substr(0, dash);
}

// What a save killed before its rename leaves: the next registry and the next backup, half written.
bool is_unfinished_registry_write(std::string_view name) {
    // Matches "registry.json.tmp" and "registry.json.bak.tmp" exactly.
    return name == fmt::format("{}.tmp", kRegistryFileName) || name == fmt::format("{}.bak.tmp", kRegistryFileName);
}

// Handles one entry of the plugins folder; plug-in folders, the registry, its backup and the lock
// file match no case and are left alone. For ".previous-" entries, an id that plugin_dir_for
// refuses is left untouched. An existing folder at the id's place means the swap finished, so the
// aside copy is deleted; otherwise the copy is renamed back.
void restore_entry(PluginRegistry const& registry, fs::path const& path, std::string const& name) {
    if (name.starts_with(".staging-")) {
        remove_quietly(path);
        return;
    }
    if (is_unfinished_registry_write(name)) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return;
    }
    if (!name.starts_with(".previous-"))
        return;
    auto id = aside_id(std::string_view(name).substr(std::string_view(".previous-").size()));
    auto dir = registry.plugin_dir_for(id);
    if (!dir)
        return;
    if (exists_no_follow(*dir)) {
        remove_quietly(path);
        return;
    }
    std::error_code error;
    fs::rename(path, *dir, error);
    if (!error)
        core::log_warn(kRegistryLogTarget, "restored a plugin an interrupted update had moved aside",
                       {{"plugin", std::string(id)}});
}

} // namespace

Result<InstalledPlugin> install_plugin_from_folder(PluginRegistry const& registry, std::string_view source,
                                                   EntryCheck const& check) {
    // A path that is only white space is refused before any file-system call.
    if (core::trim_white_space(source).empty())
        return core::fail(CoreError::invalid_input("package path must not be empty"));
    return install_plugin_package(registry, fs::path(source), check);
}

Result<InstalledPlugin> install_plugin_package(PluginRegistry const& registry, fs::path const& source,
                                               EntryCheck const& check) {
    std::error_code error;
    // An error from is_directory leaves it false and is reported as not_a_folder; is_directory
    // follows a link to a folder.
    if (!fs::is_directory(source, error))
        return core::fail(
            CoreError::plugin("plugin package must be a directory").with("reason", std::string("not_a_folder")));
    auto manifest = TRY(read_manifest(source));
    // An unparsable range or host version fails through TRY; only a clean "no" gives the host_api
    // reason with both versions attached.
    if (!TRY(host_api_compatible(registry.host_api_version(), manifest.host_api))) {
        auto const required = core::excerpt(manifest.host_api);
        return core::fail(CoreError::plugin(fmt::format("plugin {} requires host API {} but this build provides {}",
                                                        manifest.id, required, registry.host_api_version()))
                              .with("reason", std::string("host_api"))
                              .with("required", required)
                              .with("provided", registry.host_api_version()));
    }
    // Checked against the source before locking, so a package with a broken entry is refused
    // without waiting for other changes.
    if (manifest.entrypoint) {
        auto const named = core::excerpt(*manifest.entrypoint);
        auto entry = resolve_in_package(source, *manifest.entrypoint);
        if (!entry)
            return core::fail(std::move(entry).error().with("reason", std::string("entry_path")).with("file", named));
        if (!fs::is_regular_file(*entry, error))
            return core::fail(CoreError::plugin(fmt::format("declared entrypoint is missing: {}", named))
                                  .with("reason", std::string("entry_missing"))
                                  .with("file", named));
    }
    // The lock is held until install_locked returns, including its final re-listing.
    auto held = TRY(registry.lock_plugin_registry());
    return install_locked(registry, held, source, manifest, check);
}

// Only failing to create the folder is an error. When the lock cannot be taken, or another holder
// has it, the registry is still returned untidied.
Result<PluginRegistry> restore_plugin_updates(fs::path const& plugins_dir, std::string_view host_api_version) {
    std::error_code error;
    fs::create_directories(plugins_dir, error);
    if (error)
        return core::fail(
            CoreError::io(fmt::format("cannot create {}: {}", plugins_dir.string(), core::os_error_text(error))));
    PluginRegistry registry(plugins_dir, std::string(host_api_version));
    // Every working folder and temporary file is made and removed under the lock, so while we hold it
    // whatever is left belongs to a change that died. While another process holds it, the next start
    // tidies up instead.
    auto held = registry.try_lock_plugin_registry();
    if (!held) {
        core::log_warn(kRegistryLogTarget, "cannot tidy the plugins folder", {{"error", held.error().display()}});
        return registry;
    }
    if (!*held)
        return registry;
    // Names first: the restore renames and deletes entries of the folder it reads.
    std::vector<fs::path> paths;
    // Iteration stops quietly at the first error; entries not reached are left for the next start.
    fs::directory_iterator entries(plugins_dir, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error))
        paths.push_back(entries->path());
    for (auto const& path : paths)
        restore_entry(registry, path, core::lossy_utf8(path.filename().native()));
    return registry;
}

// Uses this build's kHostApiVersion for the registry's compatibility checks.
Result<PluginRegistry> restore_plugins_for_cli(fs::path const& plugins_dir) {
    return restore_plugin_updates(plugins_dir, kHostApiVersion);
}

} // namespace quelvarn::plugins
