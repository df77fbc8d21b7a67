#pragma once
// The inference runtime: the one object through which the program uses local models. It holds the
// server program and its capabilities, the latest hardware facts, the settings that steer planning,
// the model state machine, and the locks and counters that keep loads, unloads and generations apart.
// Made once per process and shared by handle; every method may be called from any thread. Reads and
// setters never wait for a load; loads, stops and generations block the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <core/error.h>
#include <core/poisonable_mutex.h>
#include <core/thread.h>
#include <hardware/hardware_profile.h>
#include <llama/backend_check.h>
#include <llama/generation_records.h>
#include <llama/load_plan.h>
#include <llama/runtime_lock.h>
#include <llama/runtime_records.h>
#include <llama/server.h>
#include <models/model_store.h>

namespace quelvarn::llama {

// A started server with what was loaded into it; owned by the model state.
struct RunningModel {
    RunningServer server;
    LoadedModel loaded;
    models::ModelProfile profile;
    LoadPlan plan;
};

// The runtime's own state machine; callers read it as a RuntimeStatus.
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
// The failure of the last load or the death of the server, and the message the status shows.
struct Failed {
    core::CoreError error;
    std::string message;
    // The message is the failure's display text.
    static Failed of(core::CoreError error);
};
} // namespace model_state

using ModelState = std::variant<model_state::Idle, model_state::Dormant, model_state::Loading, model_state::Running,
                                model_state::Failed>;

namespace test {
struct RuntimeAccess;
}

class InferenceRuntime {
public:
    using Clock = std::chrono::steady_clock;

    // The program, the hardware facts and the capabilities found at start (each may be absent).
    // `timings` are the limits of server starts and stops; tests shorten them.
    InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                     std::optional<BackendProgram> found_program, std::optional<BackendCapabilities> probed,
                     ServerTimings timings = {});
    // The program and its capabilities are found by `discovery` when first needed (the status, a load,
    // a plan, the diagnostics, a recheck), not at construction.
    InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                     BackendDiscovery discovery, ServerTimings timings = {});
    InferenceRuntime(InferenceRuntime const&) = delete;
    InferenceRuntime& operator=(InferenceRuntime const&) = delete;
    // Makes a reload started by a recheck give up and waits for it; a running server is released.
    ~InferenceRuntime();

    // Never fails: a broken state lock and a server that died are reported as Failed. Finds the program
    // first when that is still to do (as do program() and capabilities()).
    RuntimeStatus runtime_status();
    std::optional<BackendProgram> program() const { return m_backend.program(); }
    std::optional<BackendCapabilities> capabilities() const { return m_backend.capabilities(); }
    // The model loading or loaded (busy_model_id of the status). Starts no program: nothing loads
    // before the program was found.
    std::optional<std::string> busy_model();
    ServerTimings const& server_timings() const { return m_server_timings; }

    // The held facts; the default profile when the lock is broken. Never measures.
    hardware::HardwareProfile hardware_snapshot();
    // Skipped when the lock is broken.
    void store_hardware_snapshot(hardware::HardwareProfile profile);
    // The settings that steer planning; a broken lock reads the default and skips the write.
    MemoryPolicy current_memory_policy();
    void set_memory_policy(MemoryPolicy policy);
    PerformanceProfile current_performance_profile();
    void set_performance_profile(PerformanceProfile profile);
    PlanOverrides current_plan_overrides();
    void set_plan_overrides(PlanOverrides overrides);
    void set_idle_unload(IdleUnload setting);

    // Generations streaming now.
    std::uint64_t generations_in_flight() const { return m_generations_in_flight.load(); }
    // The model last asked for by start_model or left dormant at start; cleared by release_model.
    std::optional<std::string> selected_model();
    // Resident memory of the running server; none when nothing runs or it cannot be read.
    std::optional<std::uint64_t> backend_resident_bytes();
    // A copy of the running server's load plan; none when no server runs or the state lock is broken.
    std::optional<LoadPlan> running_plan();
    // The program and the running server, for the diagnostics view; never fails.
    RuntimeDiagnostics diagnostics();

    // NotFound "{id} is not installed", or the store's failure.
    [[nodiscard]] core::Result<FoundModel> find_installed_model(std::string_view id);
    // The plan a load of this model would use now; loads nothing. With the risk accepted, a model over
    // the memory budget still gets its plan (at the smallest context) instead of a refusal.
    [[nodiscard]] core::Result<LoadPlan> plan_load(std::string_view id, bool accept_risk = false);
    // Loads the model (up to 4 server starts with smaller plans) and remembers it as selected.
    [[nodiscard]] core::Result<LoadedModel> start_model(std::string const& id, bool accept_risk);
    // Leaves the state Idle; the pid of the server it stopped, if one ran.
    [[nodiscard]] core::Result<std::optional<std::uint32_t>> unload_model();
    // Makes a load in progress give up, then unloads and forgets the selected model.
    [[nodiscard]] core::Result<std::optional<std::uint32_t>> release_model();
    // Frees one model's files for removal and runs `remove` while no load can start: a load of this
    // model gives up, and a dormant, loading or running state of this model, or a failed state, is
    // unloaded (the selected model forgotten) before `remove` runs under the lifecycle lock. Another
    // model's state is left alone. A failure stops at its step: a failed unload runs no removal.
    [[nodiscard]] core::Status release_for_removal(std::string_view id, std::function<core::Status()> const& remove);
    // release_model, then the status after it.
    [[nodiscard]] core::Result<RuntimeStatus> release_and_report();
    [[nodiscard]] core::Result<LoadedModel> restart_model();
    // Leaves the model dormant for the start-up recovery when nothing else is loaded. Fails only on a
    // broken lock.
    [[nodiscard]] core::Status set_dormant_model(std::string const& model_id);
    // Brings back a dormant model within the memory budget; answers a ready model at once.
    [[nodiscard]] core::Result<LoadedModel> ensure_model_loaded();
    // Never fails and changes nothing.
    SwitchPlan plan_switch(std::string const& target);
    [[nodiscard]] core::Result<LoadedModel> switch_model_to(std::string const& target, bool interrupt, bool accept_risk,
                                                            HardwareProbe const& measure);
    // Unloads a ready model that has been idle for the configured minutes and leaves it dormant. Never
    // waits for the generation or lifecycle lock.
    IdleUnloadResult idle_unload_check();
    // Checks the server program again (finding it first when none was known). With `retry` and a
    // ready program, a dormant model is loaded or a failed one restarted on a thread of the runtime's
    // own, not awaited.
    BackendCheck recheck_backend(bool retry);

    // One generation at a time on the loaded model; on_event is called on the calling thread. Events:
    // started, then reasoning and token pieces, then stop; or failed in place of stop when the
    // completion fails. A failure found before the completion starts comes back without any event.
    // `cancelled_by_caller`, when given, is asked once the request id is registered and before the
    // streaming starts, like the generation's own flag: a caller that records a cancel before it can
    // know whether the generation is registered yet loses none that way.
    [[nodiscard]] core::Result<GenerationStats> generate(GenerationRequest request, GenerationEventSink const& on_event,
                                                         CancelCheck const& cancelled_by_caller = {});
    // Raises the cancellation flag of a registered generation; NotFound "no generation in flight with
    // id {}". Never waits for a generation.
    [[nodiscard]] core::Status cancel_request(std::string_view request_id);
    // The tokens the loaded model's server makes of `text` (count_tokens of <llama/tokenize.h>); the
    // failure of the model state when no model runs. Never waits for a generation or a load.
    [[nodiscard]] core::Result<std::uint32_t> count_tokens(std::string_view text);

private:
    friend struct test::RuntimeAccess;
    class InFlight;
    class Registration;
    struct PreparedLoad;
    struct RunningTarget;

    // Runtime "the runtime lock is poisoned" / "the runtime's lifecycle lock is poisoned".
    core::Result<core::PoisonableMutex<ModelState>::Guard> lock_state();
    core::Result<RuntimeLock::Guard> lock_lifecycle();
    void touch_last_activity();
    std::uint64_t seconds_since_activity();
    bool counter_changed(std::uint64_t counter) const { return m_unload_counter.load() != counter; }

    // The caller holds the lifecycle lock and noted `counter` from the unload counter before taking it.
    core::Result<LoadedModel> load_model(std::string_view id, bool accept_risk, std::uint64_t counter);
    core::Result<PreparedLoad> prepare_load(std::string_view id, bool accept_risk);
    core::Result<LoadPlan> plan_for(models::InstalledModel const& model, std::optional<models::GgufFacts> const& facts,
                                    hardware::HardwareProfile const& hardware, bool accept_risk);
    core::Result<LoadedModel> start_attempts(PreparedLoad const& prepared, BackendProgram const& program,
                                             std::uint64_t counter);
    core::Result<LoadedModel> become_running(RunningServer server, PreparedLoad const& prepared, LoadPlan const& plan,
                                             BackendProgram const& program);
    core::Result<LoadedModel> reload_dormant(std::string const& model_id, std::uint64_t counter);
    void reload_after_recheck(RuntimeStatus const& status);
    core::Result<RunningTarget> running_target();

    // Lock order: generation lock, then lifecycle lock, then state lock. The selected-model lock is a
    // leaf. The state lock is held only for short reads and changes, never while a server starts or
    // stops. Every release raises the unload counter before it waits for the lifecycle lock.
    std::shared_ptr<models::ModelProvider> m_model_store;
    // The set-once program and capability slots; no program means not configured.
    BackendSlots m_backend;
    core::PoisonableMutex<hardware::HardwareProfile> m_hardware;
    core::PoisonableMutex<PerformanceProfile> m_performance_profile{PerformanceProfile::Balanced};
    core::PoisonableMutex<MemoryPolicy> m_memory_policy{MemoryPolicy::Balanced};
    core::PoisonableMutex<PlanOverrides> m_plan_overrides;
    core::PoisonableMutex<ModelState> m_state;
    RuntimeLock m_generation_lock;
    core::PoisonableMutex<std::map<std::string, CancelFlag>> m_cancel_registry;
    std::atomic<std::uint64_t> m_generations_in_flight{0};
    core::PoisonableMutex<Clock::time_point> m_last_activity{Clock::now()};
    core::PoisonableMutex<IdleUnload> m_idle_unload;
    RuntimeLock m_lifecycle_lock;
    std::atomic<std::uint64_t> m_unload_counter{0};
    core::PoisonableMutex<std::optional<std::string>> m_selected_model;
    ServerTimings m_server_timings;
    // Loads started by a recheck; last, so they end before anything they use goes.
    core::ThreadGroup m_reloads;
};

using SharedRuntime = std::shared_ptr<InferenceRuntime>;

} // namespace quelvarn::llama
