#pragma once
// The window application's own background work: the hardware monitor `quelvarn-hardware` (every 20
// seconds: fresh hardware facts for the runtime, then its idle-unload check) and the one-shot start-up
// model recovery. Both hold only what their callables capture; start them from the setup hook.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <core/error.h>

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

// Starts `quelvarn-hardware` (never joined): sleep `period`, run `pass`, report, forever. A thread
// that cannot start is the warning "could not start the hardware monitor"; start-up goes on.
void start_hardware_monitor(MonitorPass pass, std::chrono::milliseconds period = std::chrono::seconds(20));

// The recovery pass: when the runtime is dormant, load its model; a failure comes back as the error.
using RecoverModel = std::function<core::Status()>;

// Starts the unnamed recovery thread, which runs `recover` once and logs "startup model recovery
// failed" (field `code`) on failure. Failing to start the thread is returned: it ends start-up.
core::Status start_recovery_thread(RecoverModel recover);

} // namespace quelvarn::desktop::state
