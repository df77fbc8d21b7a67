#include <desktop/state/runtime_threads.h>

#include <hardware/hardware_meter.h>

namespace quelvarn::desktop::state {

IdleUnloadOutcome monitor_runtime_pass(llama::InferenceRuntime& runtime) {
    runtime.store_hardware_snapshot(hardware::measure_hardware());
    auto const checked = runtime.idle_unload_check();
    switch (checked.kind) {
    case llama::IdleUnloadResult::Kind::Nothing:
        return {};
    case llama::IdleUnloadResult::Kind::Skipped:
        return {IdleUnloadOutcome::Kind::Skipped, checked.error, std::nullopt};
    case llama::IdleUnloadResult::Kind::Unloaded:
        break;
    }
    return {IdleUnloadOutcome::Kind::Unloaded, "",
            checked.pid ? std::optional<std::int64_t>(*checked.pid) : std::nullopt};
}

core::Status recover_startup_model(llama::InferenceRuntime& runtime) {
    if (!std::holds_alternative<llama::runtime_state::Dormant>(runtime.runtime_status()))
        return {};
    TRY(runtime.ensure_model_loaded());
    return {};
}

std::unique_ptr<HardwareMonitor> start_hardware_monitor(std::shared_ptr<llama::InferenceRuntime> runtime) {
    return start_hardware_monitor(
        MonitorPass([runtime = std::move(runtime)] { return monitor_runtime_pass(*runtime); }));
}

core::Result<core::Thread> start_recovery_thread(std::shared_ptr<llama::InferenceRuntime> runtime) {
    return start_recovery_thread(
        RecoverModel([runtime = std::move(runtime)] { return recover_startup_model(*runtime); }));
}

} // namespace quelvarn::desktop::state
