#pragma once
// Installing a plug-in package folder crash-safely, the start-up restore that finishes or undoes an
// interrupted installation, and the one rule that joins a relative path to a package. Blocking; any
// thread. Installation holds the registry's lock (threads and processes) from the copy to the end.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <plugins/registry.h>

namespace quelvarn::plugins {

inline constexpr std::uint64_t kMaxPackageFiles = 512;
inline constexpr std::uint64_t kMaxPackageBytes = 67'108'864;

// Joins a relative path to a folder, refusing absolute paths, "..", unsafe components and escapes.
// "." and empty components vanish; an empty path is the folder itself.
[[nodiscard]] core::Result<std::filesystem::path> resolve_in_package(std::filesystem::path const& base,
                                                                     std::string_view relative);

// Judges the copied entry module (its path in the working folder) before it replaces anything, so that a
// module the host could never run is refused at installation; its failure is the installation's.
using EntryCheck = std::function<core::Status(std::filesystem::path const& staged_entry)>;

// The interface's installation: a path of blanks is InvalidInput "package path must not be empty".
[[nodiscard]] core::Result<InstalledPlugin>
install_plugin_from_folder(PluginRegistry const& registry, std::string_view source, EntryCheck const& check = {});
// The command line's installation (no blank test). On failure the plugins folder and the registry are
// as they were, except a working folder whose deletion failed, which the next restore removes. A refused
// package names its case in the field `reason` besides the manifest's own (`not_a_folder`, `host_api`
// with `required` and `provided`, `entry_path`, `entry_missing` and `entry_digest` with `file`, `link` and
// `special_file` with `file`, `file_name`, `too_many_files` with `limit`, `too_large` with `limit_bytes`);
// file-system failures carry none.
[[nodiscard]] core::Result<InstalledPlugin> install_plugin_package(PluginRegistry const& registry,
                                                                   std::filesystem::path const& source,
                                                                   EntryCheck const& check = {});

// Creates the plugins folder, drops unfinished copies, puts back or drops versions an update moved aside,
// and makes the registry. Fails only when the folder cannot be created. Tidies only while it holds the
// registry's lock, taken without waiting: while another process changes the registry it leaves the folder
// as it is, and what a dead change left waits for a later start.
[[nodiscard]] core::Result<PluginRegistry> restore_plugin_updates(std::filesystem::path const& plugins_dir,
                                                                  std::string_view host_api_version);
[[nodiscard]] core::Result<PluginRegistry> restore_plugins_for_cli(std::filesystem::path const& plugins_dir);

// The entry module's digest (lower case), checked against the manifest's `sha256` when it declares one.
[[nodiscard]] core::Result<std::string> verify_entry_sha256(std::filesystem::path const& staged_dir,
                                                            std::string_view entrypoint,
                                                            std::optional<std::string_view> declared);

// Copies one package folder into `destination`, recursing into sub-folders with the same counters.
// Hidden names are neither copied nor counted; links and entries that are not files or folders are refused;
// the limits are tested before each file is copied.
[[nodiscard]] core::Status copy_package_tree(std::filesystem::path const& source,
                                             std::filesystem::path const& destination, std::uint64_t& file_count,
                                             std::uint64_t& byte_count);

// 64 lower-case hexadecimal digits.
std::string sha256_file_hex(std::string_view bytes);

} // namespace quelvarn::plugins
