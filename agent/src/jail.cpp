/*
 * Resolves paths inside granted folders without ever following a symbolic link, and later reopens
 * them only while they remain the same file. A path is split into components, and each component
 * is screened. The walk then goes one folder at a time with path-only handles, looks at each entry
 * without following it, and refuses links. resolve_in_grant records the leaf's device and inode,
 * plus an open handle for ordinary files. open_checked_file and open_checked_folder repeat the
 * walk and refuse when that identity no longer matches. The locate functions try the grant roots
 * in order and return the first that resolves.
 */
#include <agent/jail.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <core/log.h>
#include <core/text.h>

#include "jail_fs.h"
#include "log_targets.h"

namespace quelvarn::agent {

namespace {

bool is_reserved_stem(std::string_view name) {
    // The stem is the part before the first dot: "Con .txt" gives "Con ", which is trimmed to
    // "Con" and then looked up as "con".
    auto stem = name.substr(0, name.find('.'));
    // Only trailing white space is removed: a stem that begins with white space is no device name.
    auto trimmed = core::trim_white_space(stem);
    // Trimming that moved the start means the stem began with white space. Stems longer than four
    // characters never match.
    if (trimmed.data() != stem.data() || trimmed.size() > 4)
        return false;
    auto const lowered = core::ascii_lower(trimmed);
    return std::ranges::find(RESERVED_DEVICE_NAMES, lowered) != RESERVED_DEVICE_NAMES.end();
}

JailResult<std::vector<std::string>> checked_components(std::filesystem::path const& relative) {
    auto const& raw = relative.native();
    // Backslashes, NUL bytes and absolute paths are refused before splitting.
    if (raw.find('\\') != std::string::npos || raw.find('\0') != std::string::npos || raw.starts_with('/'))
        return std::unexpected(Refusal::traversal());
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound is <= so the text after the last slash is handled too; min turns npos into the end
    // of the string.
    while (start <= raw.size()) {
        auto end = std::min(raw.find('/', start), raw.size());
        std::string_view component(raw.data() + start, end - start);
        start = end + 1;
        // Empty and "." parts are skipped, so "a//./b" gives {"a", "b"}, and "." gives no
        // components, meaning the root itself.
        if (component.empty() || component == ".")
            continue;
        // ".." is refused wherever it appears, rather than resolved.
        if (component == ".." || is_refused_component(component))
            return std::unexpected(Refusal::traversal());
        components.emplace_back(component);
    }
    return components;
}

// The last component reached without following a link, with the folder that holds it.
struct Leaf {
    core::UniqueFd folder; // the root itself when there are no components
    std::string name;      // empty for the root
    struct stat status {};
    std::filesystem::path path;
};

// Only the intermediate components are opened. Each is opened with the identity fstatat just saw,
// so a folder swapped between the stat and the open is caught. The last component is only stat'ed,
// never followed.
JailResult<Leaf> walk_to_leaf(std::filesystem::path const& root, std::vector<std::string> const& components) {
    Leaf leaf;
    leaf.folder = TRY(detail::open_grant_root(root, detail::FolderAccess::PathOnly));
    leaf.path = root;
    if (components.empty()) {
        if (::fstat(leaf.folder.get(), &leaf.status) != 0)
            return std::unexpected(detail::unreachable_at(root, errno));
        return leaf;
    }
    for (std::size_t index = 0;; ++index) {
        auto const& name = components[index];
        leaf.path /= name;
        if (::fstatat(leaf.folder.get(), name.c_str(), &leaf.status, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(detail::unreachable_at(leaf.path, errno));
        if (S_ISLNK(leaf.status.st_mode))
            return std::unexpected(Refusal::link_on_path());
        if (index + 1 == components.size()) {
            leaf.name = name;
            return leaf;
        }
        // A non-folder in the middle is reported as ENOTDIR on the path that tried to go through
        // it.
        if (!S_ISDIR(leaf.status.st_mode))
            return std::unexpected(detail::unreachable_at(leaf.path / components[index + 1], ENOTDIR));
        leaf.folder = TRY(detail::open_folder_at(leaf.folder.get(), name, detail::identity_of(leaf.status),
                                                 detail::FolderAccess::PathOnly, leaf.path));
    }
}

// The identity a later open must match: the resolved handle's current one when it can be read.
FileIdentity reference_identity(ResolvedPath const& resolved) {
    // Falls back to the identity recorded at resolution when there is no handle or fstat fails.
    struct stat status {};
    if (resolved.handle && ::fstat(resolved.handle->get(), &status) == 0)
        return detail::identity_of(status);
    return resolved.identity;
}

} // namespace

// Read on the raw bytes: every rule is about ASCII characters, which replacing ill-formed bytes by
// U+FFFD would neither add nor remove.
bool is_refused_component(std::string_view name) {
    // Refuses backslashes, colons and NUL bytes, a trailing space or dot, and reserved device
    // stems.
    if (name.find_first_of("\\:") != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return true;
    if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        return true;
    return is_reserved_stem(name);
}

JailResult<ResolvedPath> resolve_in_grant(std::filesystem::path const& root, std::filesystem::path const& relative) {
    auto components = TRY(checked_components(relative));
    auto leaf = TRY(walk_to_leaf(root, components));
    ResolvedPath resolved{detail::identity_of(leaf.status), leaf.path, nullptr, root, std::move(components)};
    // A folder gets no handle here; open_checked_folder opens it later.
    if (S_ISDIR(leaf.status.st_mode))
        return resolved;
    if (!S_ISREG(leaf.status.st_mode))
        return std::unexpected(Refusal::not_an_ordinary_file());
    // The file is opened against the identity just read. An unreachable file still resolves,
    // without a handle, while any other refusal means the entry changed.
    auto handle =
        detail::open_ordinary_at(leaf.folder.get(), leaf.name.c_str(), leaf.path, &resolved.identity, nullptr);
    if (handle)
        resolved.handle = std::make_shared<core::UniqueFd const>(std::move(*handle));
    else if (handle.error().kind != RefusalKind::Unreachable)
        return std::unexpected(Refusal::changed_underneath());
    return resolved;
}

JailResult<core::UniqueFd> open_checked_file(ResolvedPath const& resolved) {
    auto leaf = TRY(walk_to_leaf(resolved.root, resolved.components));
    if (!S_ISREG(leaf.status.st_mode))
        return std::unexpected(Refusal::not_an_ordinary_file());
    struct stat opened {};
    auto file = TRY(detail::open_ordinary_at(leaf.folder.get(), leaf.name.c_str(), leaf.path, nullptr, &opened));
    // Compared with the resolved handle's current identity, so a file replaced since resolution is
    // refused even if its name still looks the same.
    if (detail::identity_of(opened) != reference_identity(resolved)) {
        core::log_warn(kJailLog, "the file changed between being checked and being opened; refusing to read it",
                       {{"path", resolved.path}});
        return std::unexpected(Refusal::changed_underneath());
    }
    return file;
}

JailResult<core::UniqueFd> open_checked_folder(ResolvedPath const& resolved) {
    // No components means the root itself. walk_to_leaf would give only a path-only handle for it,
    // so the root is opened listable here and its identity is checked directly.
    if (resolved.components.empty()) {
        auto folder = TRY(detail::open_grant_root(resolved.root, detail::FolderAccess::Listable));
        struct stat status {};
        if (::fstat(folder.get(), &status) != 0)
            return std::unexpected(detail::unreachable_at(resolved.root, errno));
        if (detail::identity_of(status) != resolved.identity)
            return std::unexpected(Refusal::changed_underneath());
        return folder;
    }
    auto leaf = TRY(walk_to_leaf(resolved.root, resolved.components));
    if (!S_ISDIR(leaf.status.st_mode))
        return std::unexpected(detail::unreachable_at(leaf.path, ENOTDIR));
    if (detail::identity_of(leaf.status) != resolved.identity)
        return std::unexpected(Refusal::changed_underneath());
    // Opens the leaf listable and refuses it unless it still has the resolved identity.
    return detail::open_folder_at(leaf.folder.get(), leaf.name, resolved.identity, detail::FolderAccess::Listable,
                                  leaf.path);
}

JailResult<core::UniqueFd> open_no_follow(std::filesystem::path const& path) {
    // O_NOFOLLOW refuses only a link in the last component. Earlier components of `path` are
    // followed as usual.
    return detail::open_ordinary_at(AT_FDCWD, path.c_str(), path, nullptr, nullptr);
}

void each_resolvable_root(std::vector<GrantRoot> const& grants,
                          std::function<void(GrantRoot const&, ResolvedPath const&)> const& visit) {
    for (auto const& grant : grants)
        if (auto resolved = resolve_in_grant(grant.root, "."))
            visit(grant, *resolved);
}

std::optional<std::filesystem::path> path_below(std::filesystem::path const& path, std::filesystem::path const& root) {
    // Compares whole components, so "/a/b/c" under "/a" gives "b/c", "/ab" is not under "/a", and
    // the root itself gives an empty path, which means the root.
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    if (root_end != root.end())
        return std::nullopt;
    std::filesystem::path remainder;
    for (; path_at != path.end(); ++path_at)
        remainder /= *path_at;
    return remainder;
}

JailResult<LocatedPath> locate_tool_path(std::vector<GrantRoot> const& grants, std::filesystem::path const& path) {
    for (auto const& grant : grants) {
        // An absolute path is refused here by checked_components, so it can only match through
        // path_below on the next step.
        if (auto resolved = resolve_in_grant(grant.root, path))
            return LocatedPath{grant, std::move(*resolved)};
        if (auto below = path_below(path, grant.root))
            if (auto resolved = resolve_in_grant(grant.root, *below))
                return LocatedPath{grant, std::move(*resolved)};
    }
    return std::unexpected(Refusal::outside_grant());
}

JailResult<LocatedRoot> locate_in_grants(std::vector<std::filesystem::path> const& roots,
                                         std::filesystem::path const& path) {
    std::optional<Refusal> first_refusal;
    auto attempt = [&](std::filesystem::path const& root,
                       std::filesystem::path const& relative) -> std::optional<LocatedRoot> {
        auto resolved = resolve_in_grant(root, relative);
        if (resolved)
            return LocatedRoot{root, std::move(*resolved)};
        // Remembers the first refusal that says more than "outside", so a path under a grant but
        // blocked by a link or a type reports that reason instead.
        if (!first_refusal && resolved.error().kind != RefusalKind::OutsideGrant)
            first_refusal = std::move(resolved.error());
        return std::nullopt;
    };
    for (auto const& root : roots) {
        if (auto below = path_below(path, root))
            if (auto located = attempt(root, *below))
                return std::move(*located);
        // Only relative paths are also tried as given; absolute ones must lie under a root.
        if (path.is_relative())
            if (auto located = attempt(root, path))
                return std::move(*located);
    }
    return std::unexpected(first_refusal.value_or(Refusal::outside_grant()));
}

} // namespace quelvarn::agent
