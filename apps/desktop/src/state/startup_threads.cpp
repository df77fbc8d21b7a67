#include <desktop/state/startup_threads.h>

#include <exception>

#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::desktop::state {

void report_idle_unload(IdleUnloadOutcome const& outcome) {
    if (outcome.kind == IdleUnloadOutcome::Kind::Skipped)
        core::log_debug(kStateLog, "idle unload skipped", {{"error", outcome.error}});
    else if (outcome.kind == IdleUnloadOutcome::Kind::Unloaded && outcome.pid)
        core::log_info(kStateLog, "released the model after idling", {{"pid", *outcome.pid}});
}

HardwareMonitor::~HardwareMonitor() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void HardwareMonitor::run(MonitorPass const& pass, std::chrono::milliseconds period) {
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, period, [this] { return m_stopping; }))
                return;
        }
        report_idle_unload(pass());
    }
}

core::Status HardwareMonitor::start(MonitorPass pass, std::chrono::milliseconds period) {
    m_thread =
        TRY(core::spawn_named("quelvarn-hardware", [this, pass = std::move(pass), period] { run(pass, period); }));
    return {};
}

std::unique_ptr<HardwareMonitor> start_hardware_monitor(MonitorPass pass, std::chrono::milliseconds period) {
    auto monitor = std::make_unique<HardwareMonitor>();
    if (auto started = monitor->start(std::move(pass), period); !started) {
        core::log_warn(kStateLog, "could not start the hardware monitor", {{"error", started.error().display()}});
        return nullptr;
    }
    return monitor;
}

core::Result<core::Thread> start_recovery_thread(RecoverModel recover) {
    return core::spawn_named("", [recover = std::move(recover)] {
        try {
            if (auto recovered = recover(); !recovered)
                core::log_warn(kStateLog, "startup model recovery failed",
                               {{"code", core::interface_error_code(recovered.error())}});
        } catch (...) {
            core::log_error(kStateLog, "the start-up model recovery ended by an exception");
        }
    });
}

} // namespace quelvarn::desktop::state
