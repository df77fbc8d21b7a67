#pragma once
// The inference runtime: the one object through which the program uses local models. It holds the
// server program and its capabilities, the latest hardware facts, the settings that steer planning,
// the model state machine, and the locks and counters that keep loads, unloads and generations apart.
// Made once per process and shared by handle; every operation may be called from any thread.
//
// Lock order: generation lock, then lifecycle lock, then state lock. The selected-model lock is a leaf.
// The state lock is held only for short reads and changes, never while a server starts or stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <core/error.h>
#include <core/json.h>
#include <core/poisonable_mutex.h>
#include <hardware/hardware_profile.h>
#include <llama/backend_check.h>
#include <llama/generation_records.h>
#include <llama/load_plan.h>
#include <llama/runtime_lock.h>
#include <llama/server.h>
#include <models/model_store.h>

namespace quelvarn::llama {

struct LoadedModel {
    std::string model_id;
    std::string backend; // the server program's version text
    Accelerator accelerator = Accelerator::Cpu;
    std::uint32_t context_length = 0; // what the server allocated
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 0;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::int64_t loaded_at = 0;
    std::uint64_t load_ms = 0;
    ThinkingSupport thinking = ThinkingSupport::Unknown;
    bool operator==(LoadedModel const&) const = default;
};

// The eleven keys in declaration order.
core::OrderedJson loaded_model_json(LoadedModel const& model);

namespace runtime_state {
struct NotConfigured {
    std::string reason; // "runtime.backend_missing"
    bool operator==(NotConfigured const&) const = default;
};
struct Idle {
    bool operator==(Idle const&) const = default;
};
struct Dormant {
    std::string model_id;
    bool operator==(Dormant const&) const = default;
};
struct Loading {
    std::string model_id;
    bool operator==(Loading const&) const = default;
};
struct Ready {
    LoadedModel model;
    bool operator==(Ready const&) const = default;
};
struct Failed {
    std::string code;
    std::string message;
    bool operator==(Failed const&) const = default;
};
} // namespace runtime_state

using RuntimeStatus = std::variant<runtime_state::NotConfigured, runtime_state::Idle, runtime_state::Dormant,
                                   runtime_state::Loading, runtime_state::Ready, runtime_state::Failed>;

// {"state": "ready", …the LoadedModel keys} and so on.
core::OrderedJson runtime_status_json(RuntimeStatus const& status);
// The model id of a Ready or Loading status.
std::optional<std::string> busy_model_id(RuntimeStatus const& status);

// A started server with what was loaded into it; owned by the model state.
struct RunningModel {
    RunningServer server;
    LoadedModel loaded;
    models::ModelProfile profile;
    LoadPlan plan;
};

namespace model_state {
struct Idle {};
struct Dormant {
    std::string model_id;
};
struct Loading {
    std::string model_id;
};
struct Running {
    std::unique_ptr<RunningModel> model;
};
struct Failed {
    std::string code;
    std::string message; // the display text, kind prefix included
};
} // namespace model_state

using ModelState = std::variant<model_state::Idle, model_state::Dormant, model_state::Loading, model_state::Running,
                                model_state::Failed>;

struct IdleUnload {
    bool enabled = false;
    std::uint32_t minutes = 0;
    bool operator==(IdleUnload const&) const = default;
};

struct InferenceRuntime {
    using Clock = std::chrono::steady_clock;

    // The program, the hardware facts and the capabilities found at start (each may be absent).
    InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                     std::optional<BackendProgram> found_program, std::optional<BackendCapabilities> probed);
    InferenceRuntime(InferenceRuntime const&) = delete;
    InferenceRuntime& operator=(InferenceRuntime const&) = delete;

    std::shared_ptr<models::ModelProvider> model_store;
    // The set-once program and capability slots; no program means not configured.
    BackendSlots backend;
    core::PoisonableMutex<hardware::HardwareProfile> hardware;
    core::PoisonableMutex<PerformanceProfile> performance_profile{PerformanceProfile::Balanced};
    core::PoisonableMutex<MemoryPolicy> memory_policy{MemoryPolicy::Balanced};
    core::PoisonableMutex<PlanOverrides> plan_overrides;
    core::PoisonableMutex<ModelState> state;
    RuntimeLock generation_lock;
    core::PoisonableMutex<std::map<std::string, CancelFlag>> cancel_registry;
    std::atomic<std::uint64_t> generations_in_flight{0};
    core::PoisonableMutex<Clock::time_point> last_activity{Clock::now()};
    core::PoisonableMutex<IdleUnload> idle_unload;
    RuntimeLock lifecycle_lock;
    std::atomic<std::uint64_t> unload_counter{0};
    core::PoisonableMutex<std::optional<std::string>> selected_model;
    // Time limits of server starts and stops; tests shorten them.
    ServerTimings server_timings;
};

using SharedRuntime = std::shared_ptr<InferenceRuntime>;

// Never fails: a broken state lock and a server that died are reported as Failed.
RuntimeStatus runtime_status(InferenceRuntime& runtime);

hardware::HardwareProfile hardware_snapshot(InferenceRuntime& runtime);
void store_hardware_snapshot(InferenceRuntime& runtime, hardware::HardwareProfile profile);
MemoryPolicy current_memory_policy(InferenceRuntime& runtime);
void set_memory_policy(InferenceRuntime& runtime, MemoryPolicy policy);
PerformanceProfile current_performance_profile(InferenceRuntime& runtime);
void set_performance_profile(InferenceRuntime& runtime, PerformanceProfile profile);
PlanOverrides current_plan_overrides(InferenceRuntime& runtime);
void set_plan_overrides(InferenceRuntime& runtime, PlanOverrides overrides);
void set_idle_unload(InferenceRuntime& runtime, IdleUnload setting);
void touch_last_activity(InferenceRuntime& runtime);

// Runtime "the runtime lock is poisoned" / "the runtime's lifecycle lock is poisoned".
[[nodiscard]] core::Result<core::PoisonableMutex<ModelState>::Guard> lock_runtime_state(InferenceRuntime& runtime);
[[nodiscard]] core::Result<RuntimeLock::Guard> lock_lifecycle(InferenceRuntime& runtime);

// Leaves the model dormant for the start-up recovery when nothing else is loaded. Fails only on a
// broken lock.
[[nodiscard]] core::Status set_dormant_model(InferenceRuntime& runtime, std::string const& model_id);

// Brings back a dormant model within the memory budget; answers a ready model at once.
[[nodiscard]] core::Result<LoadedModel> ensure_model_loaded(InferenceRuntime& runtime);

// The runtime failure a Failed status's message stands for, without a second kind prefix.
core::CoreError runtime_error_from_message(std::string_view message);

// What one idle-unload check did.
struct IdleUnloadResult {
    enum class Kind { Nothing, Skipped, Unloaded };
    Kind kind = Kind::Nothing;
    std::string error;                // Skipped: why
    std::optional<std::uint32_t> pid; // Unloaded: the server that was stopped, when one ran
};

// Unloads a ready model that has been idle for the configured minutes and leaves it dormant. Never
// waits for the generation or lifecycle lock.
IdleUnloadResult idle_unload_check(InferenceRuntime& runtime);

} // namespace quelvarn::llama
