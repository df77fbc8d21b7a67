#pragma once
// The window application's own background work: the hardware monitor `quelvarn-hardware` (every 20
// seconds: fresh hardware facts for the runtime, then its idle-unload check) and the one-shot start-up
// model recovery. Both hold only what their callables capture; start them from the setup hook, which
// keeps them for the rest of the run.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <core/error.h>
#include <core/thread.h>

namespace quelvarn::desktop::state {

// What the runtime's idle-unload check did on one pass.
struct IdleUnloadOutcome {
    enum class Kind { Nothing, Skipped, Unloaded };
    Kind kind = Kind::Nothing;
    std::string error;               // Skipped: why
    std::optional<std::int64_t> pid; // Unloaded: the server that was stopped, when one ran
};

// Logs a skipped check at DEBUG and an unload that stopped a server at INFO; nothing otherwise.
void report_idle_unload(IdleUnloadOutcome const& outcome);

// One monitor pass: measure the machine, hand the facts to the runtime, run the idle-unload check.
using MonitorPass = std::function<IdleUnloadOutcome()>;

// The thread `quelvarn-hardware`: sleep `period`, run `pass`, report, until released. Releasing it
// wakes its sleep and waits for a pass under way.
class HardwareMonitor {
public:
    HardwareMonitor() = default;
    HardwareMonitor(HardwareMonitor const&) = delete;
    HardwareMonitor& operator=(HardwareMonitor const&) = delete;
    ~HardwareMonitor();

    // Starts the thread; once only.
    [[nodiscard]] core::Status start(MonitorPass pass, std::chrono::milliseconds period);

private:
    void run(MonitorPass const& pass, std::chrono::milliseconds period);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    core::Thread m_thread;
};

// Starts the monitor. A thread that cannot start is the warning "could not start the hardware
// monitor" and no monitor; start-up goes on.
std::unique_ptr<HardwareMonitor> start_hardware_monitor(MonitorPass pass,
                                                        std::chrono::milliseconds period = std::chrono::seconds(20));

// The recovery pass: when the runtime is dormant, load its model; a failure comes back as the error.
using RecoverModel = std::function<core::Status()>;

// Starts the unnamed recovery thread, which runs `recover` once and logs "startup model recovery
// failed" (field `code`) on failure. Failing to start the thread is returned: it ends start-up.
[[nodiscard]] core::Result<core::Thread> start_recovery_thread(RecoverModel recover);

// The window's start-up threads, kept in the state registry; released, they stop and are waited for.
struct StartupThreads {
    std::unique_ptr<HardwareMonitor> hardware_monitor; // none when it could not start
    core::Thread recovery;
};

} // namespace quelvarn::desktop::state
