#pragma once
// An exclusive advisory lock (flock) on a lock file, held by this object until it is destroyed. It orders
// processes that share a folder: the lock belongs to the open file, so two objects in one process
// exclude each other too, and the system drops it when its holder dies. Any thread; acquire() blocks.

#include <filesystem>
#include <optional>

#include <core/error.h>
#include <core/fd.h>

namespace quelvarn::platform {

class FileLock {
public:
    // Opens `path` (created owner-only when missing) and waits until the lock is ours.
    [[nodiscard]] static core::Result<FileLock> acquire(std::filesystem::path const& path);
    // Never waits: none when another holder has the lock.
    [[nodiscard]] static core::Result<std::optional<FileLock>> try_acquire(std::filesystem::path const& path);

private:
    explicit FileLock(core::UniqueFd fd)
        : m_fd(std::move(fd)) {}

    core::UniqueFd m_fd; // closing it releases the lock
};

} // namespace quelvarn::platform
