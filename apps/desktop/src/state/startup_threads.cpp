#include <desktop/state/startup_threads.h>

#include <system_error>
#include <thread>

#include <core/log.h>
#include <core/thread.h>

namespace quelvarn::desktop::state {

namespace {
constexpr std::string_view kTarget = "quelvarn_desktop::state";
} // namespace

void report_idle_unload(IdleUnloadOutcome const& outcome) {
    if (outcome.kind == IdleUnloadOutcome::Kind::Skipped)
        core::log_debug(kTarget, "idle unload skipped", {{"error", outcome.error}});
    else if (outcome.kind == IdleUnloadOutcome::Kind::Unloaded && outcome.pid)
        core::log_info(kTarget, "released the model after idling", {{"pid", *outcome.pid}});
}

void start_hardware_monitor(MonitorPass pass, std::chrono::milliseconds period) {
    auto thread = core::spawn_named("quelvarn-hardware", [pass = std::move(pass), period] {
        for (;;) {
            std::this_thread::sleep_for(period);
            report_idle_unload(pass());
        }
    });
    if (!thread) {
        core::log_warn(kTarget, "could not start the hardware monitor", {{"error", thread.error().display()}});
        return;
    }
    thread->detach();
}

core::Status start_recovery_thread(RecoverModel recover) {
    try {
        std::thread([recover = std::move(recover)] {
            try {
                if (auto recovered = recover(); !recovered)
                    core::log_warn(kTarget, "startup model recovery failed",
                                   {{"code", core::interface_error_code(recovered.error())}});
            } catch (...) {
                core::log_error(kTarget, "the start-up model recovery ended by an exception");
            }
        }).detach();
    } catch (std::system_error const& error) {
        return core::fail(core::core_error_from_io(error.code()));
    }
    return {};
}

} // namespace quelvarn::desktop::state
