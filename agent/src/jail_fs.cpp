/*
 * Low-level opening helpers for the jail. Every open carries O_CLOEXEC and is retried on EINTR,
 * folders are opened with O_DIRECTORY and O_NOFOLLOW, and each failure becomes a Refusal. A grant
 * root is accepted only if its opened handle's path, read back through /proc/self/fd, equals the
 * root text. Ordinary files are first opened path-only and checked with fstat, then reopened for
 * reading through their descriptor link. That way the readable handle is the very inode that was
 * checked.
 */
#include "jail_fs.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::agent::detail {

namespace {

int open_retrying(int folder, char const* name, int flags) {
    int fd;
    do {
        fd = ::openat(folder, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int folder_flags(FolderAccess access) {
    // Listable folders need O_RDONLY to be read. Path-only handles serve only as anchors for the
    // *at calls and fstat.
    return (access == FolderAccess::Listable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW;
}

// O_DIRECTORY and O_NOFOLLOW make the open refuse a link and anything but a folder (ELOOP, or ENOTDIR
// when O_DIRECTORY is checked first).
JailResult<core::UniqueFd> open_child_folder(int folder, char const* name, FolderAccess access,
                                             std::filesystem::path const& shown) {
    core::UniqueFd fd(open_retrying(folder, name, folder_flags(access)));
    if (fd.valid())
        return fd;
    if (errno == ELOOP)
        return std::unexpected(Refusal::link_on_path());
    // The caller expects a folder under this name, so finding something else there is reported as
    // the entry having changed.
    if (errno == ENOTDIR)
        return std::unexpected(Refusal::changed_underneath());
    return std::unexpected(unreachable_at(shown, errno));
}

} // namespace

Refusal unreachable_at(std::filesystem::path const& path, int error_number) {
    return Refusal::unreachable(
        fmt::format("{}: {}", core::excerpt(core::lossy_utf8(path.native())), core::os_error_text(error_number)));
}

FileIdentity identity_of(struct stat const& status) {
    return {status.st_dev, status.st_ino};
}

JailResult<core::UniqueFd> open_grant_root(std::filesystem::path const& root, FolderAccess access) {
    core::UniqueFd fd(open_retrying(AT_FDCWD, root.c_str(), folder_flags(access)));
    if (!fd.valid()) {
        int error = errno;
        // A link refuses O_DIRECTORY before O_NOFOLLOW, so ENOTDIR may well mean a link.
        struct stat status {};
        // A root that is a link, or that cannot be opened as a folder because it is a link, counts
        // as outside the grant rather than unreachable.
        if (error == ELOOP || (error == ENOTDIR && ::lstat(root.c_str(), &status) == 0 && S_ISLNK(status.st_mode)))
            return std::unexpected(Refusal::outside_grant());
        return std::unexpected(unreachable_at(root, error));
    }
    std::array<char, 4096> target{};
    auto proc = fmt::format("/proc/self/fd/{}", fd.get());
    // readlink does not add a terminator, so only `length` bytes are compared.
    auto length = ::readlink(proc.c_str(), target.data(), target.size());
    if (length < 0)
        return std::unexpected(unreachable_at(root, errno));
    // The kernel reports the absolute, link-free path. A root given relatively, or reached through
    // a linked parent, therefore differs and is refused.
    if (std::string_view(target.data(), static_cast<std::size_t>(length)) != root.native())
        return std::unexpected(Refusal::outside_grant());
    return fd;
}

JailResult<core::UniqueFd> open_listable_child(int folder, char const* name, std::filesystem::path const& shown) {
    return open_child_folder(folder, name, FolderAccess::Listable, shown);
}

JailResult<core::UniqueFd> open_folder_at(int folder, std::string const& name, FileIdentity expected,
                                          FolderAccess access, std::filesystem::path const& shown) {
    auto fd = TRY(open_child_folder(folder, name.c_str(), access, shown));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return std::unexpected(unreachable_at(shown, errno));
    if (identity_of(status) != expected)
        return std::unexpected(Refusal::changed_underneath());
    return fd;
}

core::UniqueFd open_proc_fd_folder() {
    // A handle on the descriptor folder, for callers to pass as `proc_fds`.
    return core::UniqueFd(open_retrying(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY));
}

JailResult<core::UniqueFd> open_ordinary_at(int folder, char const* name, std::filesystem::path const& shown,
                                            FileIdentity const* expected, struct stat* opened, int proc_fds) {
    // O_PATH with O_NOFOLLOW opens a link itself rather than its target, so the type checks below
    // see the link.
    core::UniqueFd bare(open_retrying(folder, name, O_PATH | O_NOFOLLOW));
    if (!bare.valid())
        return std::unexpected(unreachable_at(shown, errno));
    struct stat status {};
    if (::fstat(bare.get(), &status) != 0)
        return std::unexpected(unreachable_at(shown, errno));
    // Identity is checked before type, so a replaced entry reports changed_underneath rather than
    // its new type.
    if (expected && identity_of(status) != *expected)
        return std::unexpected(Refusal::changed_underneath());
    if (S_ISLNK(status.st_mode))
        return std::unexpected(Refusal::link_on_path());
    if (!S_ISREG(status.st_mode))
        return std::unexpected(Refusal::not_an_ordinary_file());
    // The magic link reaches exactly the inode held by the bare handle, whatever the name points at now.
    std::array<char, 32> proc{};
    if (proc_fds >= 0)
        *std::to_chars(proc.data(), proc.data() + proc.size() - 1, bare.get()).ptr = '\0';
    else
        std::snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", bare.get());
    core::UniqueFd file(
        open_retrying(proc_fds >= 0 ? proc_fds : AT_FDCWD, proc.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file.valid())
        return std::unexpected(unreachable_at(shown, errno));
    // The status is the one read from the path-only handle before the reopen.
    if (opened)
        *opened = status;
    return file;
}

} // namespace quelvarn::agent::detail
