#pragma once
// The path jail: every path the folder agent touches is resolved inside one granted root, refusing
// anything that could leave it (parent steps, absolute paths, links, reserved device names, special
// files). Each call walks from the root one component at a time through descriptors, never
// following a link, so a folder swapped for a link in the middle of a walk is refused instead of
// followed. Any thread; every call blocks on the file system.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <agent/grants.h>
#include <agent/refusal.h>
#include <core/fd.h>

namespace quelvarn::agent {

inline constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(FileIdentity const&) const = default;
};

struct ResolvedPath {
    FileIdentity identity;      // of the target, read without following a final link
    std::filesystem::path path; // canonical: the root joined with the checked components
    // An open read-only handle of an ordinary file; absent for folders and when the open failed.
    std::shared_ptr<core::UniqueFd const> handle;
    // Where it was resolved, so that later opens walk the same checked way again.
    std::filesystem::path root;
    std::vector<std::string> components;
};

// The text checks alone: whether one path component (a file or folder name) is refused as traversal
// (a backslash, ':', a trailing blank or '.', a reserved device name as its stem).
bool is_refused_component(std::string_view name);

JailResult<ResolvedPath> resolve_in_grant(std::filesystem::path const& root, std::filesystem::path const& relative);

// A new read-only handle of the resolved ordinary file, walked to again the same checked way; a file
// that is no longer the one resolved gives changed_underneath and a warning in the log.
JailResult<core::UniqueFd> open_checked_file(ResolvedPath const& resolved);
// The same for a resolved folder: a handle that can be listed.
JailResult<core::UniqueFd> open_checked_folder(ResolvedPath const& resolved);

// Opens a path read-only without following a link in its last component. Only an ordinary file is
// ever opened for reading (it is reached first as a bare path handle), so a named pipe or device
// never is: those give not_an_ordinary_file.
JailResult<core::UniqueFd> open_no_follow(std::filesystem::path const& path);

// The grants whose root still resolves inside itself, in order, with the resolved root.
void each_resolvable_root(std::vector<GrantRoot> const& grants,
                          std::function<void(GrantRoot const&, ResolvedPath const&)> const& visit);

struct LocatedPath {
    GrantRoot grant;
    ResolvedPath resolved;
};

// A path argument of an agent tool: relative to a root, or absolute under one. outside_grant when
// no grant accepts it.
JailResult<LocatedPath> locate_tool_path(std::vector<GrantRoot> const& grants, std::filesystem::path const& path);

struct LocatedRoot {
    std::filesystem::path root;
    ResolvedPath resolved;
};

// A path the user typed: under a root, or relative to one. The first refusal that is not
// outside_grant when nothing accepts it.
JailResult<LocatedRoot> locate_in_grants(std::vector<std::filesystem::path> const& roots,
                                         std::filesystem::path const& path);

// The remainder of `path` below `root` when `root` is a component-wise prefix of it.
std::optional<std::filesystem::path> path_below(std::filesystem::path const& path, std::filesystem::path const& root);

} // namespace quelvarn::agent
