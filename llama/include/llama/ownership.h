#pragma once
// Records of the servers this process started, kept in <data folder>/backends/<pid>-<start time>.json,
// so that the next start can stop servers left by a process that died; and the guard child started
// beside each server. One process-wide lock guards the remembered paths and every read-change-write of
// this process's record file. Any thread may call; nothing here blocks for long.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <core/error.h>
#include <core/thread.h>

namespace quelvarn::llama {

struct BackendRecord {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::string exe;
    std::optional<std::uint16_t> port;
    bool operator==(BackendRecord const&) const = default;
};

// Remembers the records folder and the guard program (the application executable), replacing both.
void remember_backend_paths(std::optional<std::filesystem::path> records_folder,
                            std::optional<std::filesystem::path> guard_program);

std::optional<std::filesystem::path> backend_records_path();
std::vector<BackendRecord> read_backend_records(std::filesystem::path const& path);
// An empty list removes the file. A failure is returned and leaves the old file as it was.
core::Status write_backend_records(std::filesystem::path const& path, std::vector<BackendRecord> const& records);
std::string backend_records_text(std::vector<BackendRecord> const& records);

void register_backend(std::uint32_t pid, std::uint64_t start_time, std::filesystem::path const& exe,
                      std::uint16_t port);
void update_backend_records(std::uint32_t pid);

// The guard child of one server and the thread `quelvarn-guard-reaper` that waits for it. Owned beside
// the server it watches: released once that server is gone, it ends the guard's watch (the guard
// would notice within its polling interval) and waits for the reaper. Empty when no guard runs.
class BackendGuard {
public:
    BackendGuard() = default;
    BackendGuard(BackendGuard&&) noexcept = default;
    BackendGuard& operator=(BackendGuard&&) = delete;
    ~BackendGuard();

    struct Watch;

private:
    friend BackendGuard start_backend_guard(std::uint32_t server_pid, std::uint64_t server_start_time);
    std::shared_ptr<Watch> m_watch;
    core::Thread m_reaper;
};

// Starts "<guard program> __quelvarn-backend-guard <our pid> <server pid> <server start time>" and the
// thread that reaps it. Without a remembered guard program nothing happens; a guard that cannot start
// is the warning "could not start the backend guard".
[[nodiscard]] BackendGuard start_backend_guard(std::uint32_t server_pid, std::uint64_t server_start_time);

// Remembers <data folder>/backends and this executable, then stops the servers of record files whose
// owners are gone and removes those files.
void stop_stale_backends(std::filesystem::path const& data_folder);

} // namespace quelvarn::llama
