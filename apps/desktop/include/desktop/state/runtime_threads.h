#pragma once
// The start-up threads bound to the inference runtime: the hardware monitor's pass (fresh facts, then
// the idle-unload check) and the one-shot recovery of the model the settings ask to bring back.
// Each thread keeps its own copy of the runtime handle.

#include <memory>

#include <core/error.h>
#include <llama/runtime.h>

#include <desktop/state/startup_threads.h>

namespace quelvarn::desktop::state {

// One monitor pass over the runtime.
IdleUnloadOutcome monitor_runtime_pass(llama::InferenceRuntime& runtime);

// Loads the model when the runtime is dormant; does nothing in every other status.
core::Status recover_startup_model(llama::InferenceRuntime& runtime);

std::unique_ptr<HardwareMonitor> start_hardware_monitor(std::shared_ptr<llama::InferenceRuntime> runtime);
// A thread that cannot be started is returned: it ends start-up.
[[nodiscard]] core::Result<core::Thread> start_recovery_thread(std::shared_ptr<llama::InferenceRuntime> runtime);

} // namespace quelvarn::desktop::state
