/*
 * Takes an exclusive advisory flock on a lock file, which is created with mode 0600 if it is
 * absent. The FileLock owns the open descriptor, so the lock is held for as long as that
 * descriptor stays open. acquire blocks until the lock is free. try_acquire returns an empty
 * optional while another holder has it. Both report every other failure as an IO error naming the
 * path.
 */
#include <platform/file_lock.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>

namespace quelvarn::platform {

namespace {

core::CoreError cannot_lock(std::filesystem::path const& path, std::string_view cause) {
    return core::CoreError::io(fmt::format("cannot lock {}: {}", path.string(), cause));
}

core::Result<core::UniqueFd> open_lock_file(std::filesystem::path const& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symlink; read-only access
    // is enough, because flock needs none.
    auto fd = core::open_fd(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd)
        return core::fail(cannot_lock(path, fd.error().text));
    return std::move(*fd);
}

// 0 when locked, else the errno (EWOULDBLOCK: another holder, when not waiting).
int lock(int fd, int operation) {
    // A signal arriving during a blocking flock only interrupts it, so EINTR retries; any other
    // errno is returned to the caller.
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

core::Result<FileLock> FileLock::acquire(std::filesystem::path const& path) {
    auto fd = TRY(open_lock_file(path));
    if (int error = lock(fd.get(), LOCK_EX); error != 0)
        return core::fail(cannot_lock(path, core::os_error_text(error)));
    return FileLock(std::move(fd));
}

core::Result<std::optional<FileLock>> FileLock::try_acquire(std::filesystem::path const& path) {
    auto fd = TRY(open_lock_file(path));
    int error = lock(fd.get(), LOCK_EX | LOCK_NB);
    if (error == EWOULDBLOCK)
        return std::optional<FileLock>();
    if (error != 0)
        return core::fail(cannot_lock(path, core::os_error_text(error)));
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

} // namespace quelvarn::platform
