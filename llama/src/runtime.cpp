/*
 * Keeps the model's state behind a poisonable mutex and turns it into the RuntimeStatus that
 * callers see. runtime_status is where a running server that has exited is noticed and the state
 * becomes Failed; ensure_model_loaded, busy_model and idle_unload_check all read through it. Loads
 * and unloads take the lifecycle lock before the state lock, and idle unload first try-locks the
 * generation lock so it never waits behind work. An unload counter is read before a load and
 * compared afterwards, so any release that raises it, including the destructor, makes a load in
 * progress stop. The smaller settings each sit behind their own lock: getters fall back to
 * defaults when the lock is poisoned, and setters then do nothing.
 */
#include <llama/runtime.h>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>

#include "log_targets.h"
#include "overloaded.h"
#include "runtime_failures.h"

namespace quelvarn::llama {

namespace {

// Maps each internal state to its public form. Running becomes Ready with only the LoadedModel
// record, so callers never reach the server itself. NotConfigured never comes from here, because
// runtime_status reports it before it looks at the state.
RuntimeStatus status_of(ModelState const& state) {
    return std::visit(
        Overloaded{
            [](model_state::Idle const&) -> RuntimeStatus { return runtime_state::Idle{}; },
            [](model_state::Dormant const& s) -> RuntimeStatus { return runtime_state::Dormant{s.model_id}; },
            [](model_state::Loading const& s) -> RuntimeStatus { return runtime_state::Loading{s.model_id}; },
            [](model_state::Running const& s) -> RuntimeStatus { return runtime_state::Ready{s.model->loaded}; },
            [](model_state::Failed const& s) -> RuntimeStatus {
                return runtime_state::Failed{core::interface_error_code(s.error), s.message, s.error};
            },
        },
        state);
}

// What ensure_model_loaded does with a status other than Ready: the dormant model to load, or why not.
core::Result<std::string> dormant_model_to_load(RuntimeStatus const& status) {
    return std::visit(
        Overloaded{
            [](runtime_state::Dormant const& s) -> core::Result<std::string> { return s.model_id; },
            [](runtime_state::Failed const& s) -> core::Result<std::string> { return core::fail(s.error); },
            [](runtime_state::NotConfigured const&) -> core::Result<std::string> {
                return core::fail(core::CoreError::runtime(
                    "inference backend unavailable; check installation and security software quarantine"));
            },
            [](auto const&) -> core::Result<std::string> {
                return core::fail(core::CoreError::runtime("no model is loaded; choose one in Models"));
            },
        },
        status);
}

} // namespace

// The message is taken from display() before the error is moved into the result, so it is never
// read from a moved-from error.
model_state::Failed model_state::Failed::of(core::CoreError error) {
    auto message = error.display();
    return {std::move(error), std::move(message)};
}

// Either discovery result may be absent; the backend is then left without that part, and
// runtime_status reports NotConfigured while no program is known.
InferenceRuntime::InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                                   std::optional<BackendProgram> found_program,
                                   std::optional<BackendCapabilities> probed, ServerTimings timings)
    : m_model_store(std::move(store))
    , m_hardware(std::move(measured))
    , m_server_timings(timings) {
    if (found_program)
        m_backend.fill_program(std::move(*found_program));
    if (probed)
        m_backend.fill_capabilities(std::move(*probed));
}

InferenceRuntime::InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                                   BackendDiscovery discovery, ServerTimings timings)
    : m_model_store(std::move(store))
    , m_backend(std::move(discovery))
    , m_hardware(std::move(measured))
    , m_server_timings(timings) {}

InferenceRuntime::~InferenceRuntime() {
    // A reload in progress gives up at its next check instead of finishing a load nobody will use.
    m_unload_counter.fetch_add(1);
    // Waits for the reload threads that recheck_backend starts; they capture this, so they must
    // end before the members are destroyed.
    m_reloads.join_all();
}

// The backend check comes first and takes no lock, so a missing program reads as NotConfigured
// even when the state lock is poisoned.
RuntimeStatus InferenceRuntime::runtime_status() {
    if (!m_backend.program())
        return runtime_state::NotConfigured{"runtime.backend_missing"};
    auto state = m_state.lock();
    if (!state)
        return runtime_state::Failed{"runtime", "the runtime lock is poisoned", lock_poisoned()};
    // Polls the running server on every status read. For example, exit code 1 for model m gives
    // "the backend for m exited unexpectedly with status 1" with reason "exited", and the Failed
    // state replaces Running.
    if (auto* running = std::get_if<model_state::Running>(&**state)) {
        if (auto code = server_exit_status(running->model->server)) {
            auto message = fmt::format("the backend for {} exited unexpectedly with status {}",
                                       running->model->loaded.model_id, *code);
            auto error = core::CoreError::runtime(message).with("reason", server_reason::kExited);
            **state = model_state::Failed{error, message}; // releases the dead server
            return runtime_state::Failed{"runtime", std::move(message), std::move(error)};
        }
    }
    return status_of(**state);
}

std::optional<std::string> InferenceRuntime::busy_model() {
    // Gives no busy model until backend discovery has settled, so runtime_status is not consulted
    // before then.
    if (!m_backend.settled())
        return std::nullopt;
    return busy_model_id(runtime_status());
}

// Returns a copy, or the default profile when the lock is poisoned.
hardware::HardwareProfile InferenceRuntime::hardware_snapshot() {
    auto held = m_hardware.lock();
    if (!held)
        return hardware::default_hardware_profile();
    return **held;
}

void InferenceRuntime::store_hardware_snapshot(hardware::HardwareProfile profile) {
    if (auto held = m_hardware.lock())
        **held = std::move(profile);
}

MemoryPolicy InferenceRuntime::current_memory_policy() {
    auto held = m_memory_policy.lock();
    return held ? **held : MemoryPolicy::Balanced;
}

void InferenceRuntime::set_memory_policy(MemoryPolicy policy) {
    if (auto held = m_memory_policy.lock())
        **held = policy;
}

PerformanceProfile InferenceRuntime::current_performance_profile() {
    auto held = m_performance_profile.lock();
    return held ? **held : PerformanceProfile::Balanced;
}

void InferenceRuntime::set_performance_profile(PerformanceProfile profile) {
    if (auto held = m_performance_profile.lock())
        **held = profile;
}

PlanOverrides InferenceRuntime::current_plan_overrides() {
    auto held = m_plan_overrides.lock();
    return held ? **held : PlanOverrides{};
}

void InferenceRuntime::set_plan_overrides(PlanOverrides overrides) {
    if (auto held = m_plan_overrides.lock())
        **held = overrides;
}

// This setting has no getter here; idle_unload_check reads it and ignores poison.
void InferenceRuntime::set_idle_unload(IdleUnload setting) {
    if (auto held = m_idle_unload.lock())
        **held = setting;
}

// Reads ignoring poison, while set_dormant_model writes the selection only through an unpoisoned
// lock.
std::optional<std::string> InferenceRuntime::selected_model() {
    return *m_selected_model.lock_ignoring_poison();
}

void InferenceRuntime::touch_last_activity() {
    *m_last_activity.lock_ignoring_poison() = Clock::now();
}

// Whole seconds, truncated: 119.9 seconds since the last activity reads as 119.
std::uint64_t InferenceRuntime::seconds_since_activity() {
    auto last = m_last_activity.lock_ignoring_poison();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *last).count());
}

// Turns a poisoned guard into lock_poisoned() so that callers can TRY it.
core::Result<core::PoisonableMutex<ModelState>::Guard> InferenceRuntime::lock_state() {
    auto guard = m_state.lock();
    if (!guard)
        return core::fail(lock_poisoned());
    return std::move(*guard);
}

core::Result<RuntimeLock::Guard> InferenceRuntime::lock_lifecycle() {
    auto guard = m_lifecycle_lock.lock();
    if (!guard)
        return core::fail(core::CoreError::runtime("the runtime's lifecycle lock is poisoned"));
    return std::move(*guard);
}

// Acts only from Idle. Any other state is left alone and the call still succeeds, with the
// selection unchanged.
core::Status InferenceRuntime::set_dormant_model(std::string const& model_id) {
    auto lifecycle = TRY(lock_lifecycle());
    auto state = TRY(lock_state());
    if (!std::holds_alternative<model_state::Idle>(*state))
        return {};
    if (auto selected = m_selected_model.lock())
        **selected = model_id;
    *state = model_state::Dormant{model_id};
    return {};
}

// Refuses to load when the memory budget has no byte count, rather than load without a limit. The
// counter is passed on so that an unload can stop the load.
core::Result<LoadedModel> InferenceRuntime::reload_dormant(std::string const& model_id, std::uint64_t counter) {
    auto budget = hardware::compute_memory_budget(hardware_snapshot(), current_memory_policy());
    if (!budget.bytes)
        return core::fail(
            core::CoreError::unsupported("available memory is unknown; load the model manually in Models"));
    return load_model(model_id, false, counter);
}

// The counter is read before waiting for the lifecycle lock, so an unload that happens while this
// call waits makes it report loading_stopped. Ready returns its record at once; Dormant gives the
// id to load; every other status fails with its reason.
core::Result<LoadedModel> InferenceRuntime::ensure_model_loaded() {
    auto const counter = m_unload_counter.load();
    auto lifecycle = TRY(lock_lifecycle());
    if (counter_changed(counter))
        return core::fail(loading_stopped());
    auto const status = runtime_status();
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status))
        return ready->model;
    auto model_id = TRY(dormant_model_to_load(status));
    {
        // The state is set to Loading inside its own scope, so the state lock is released before
        // the long load starts.
        auto state = TRY(lock_state());
        *state = model_state::Loading{model_id};
    }
    auto loaded = reload_dormant(model_id, counter);
    // A failure is recorded as Failed only when no unload raised the counter meanwhile; otherwise
    // the state is left as the unload set it.
    if (!loaded && !counter_changed(counter)) {
        auto const code = core::interface_error_code(loaded.error());
        core::log_warn(kRuntimeLog, "model recovery failed", {{"code", code}, {"model", core::excerpt(model_id)}});
        if (auto state = m_state.lock())
            **state = model_state::Failed::of(loaded.error());
    }
    return loaded;
}

// Cheap checks run first without taking a lock: the setting is enabled, no generation is counted,
// enough time has passed and the status is Ready. A busy generation lock reports Skipped with its
// reason. After a successful unload the model becomes Dormant, so ensure_model_loaded can bring it
// back.
IdleUnloadResult InferenceRuntime::idle_unload_check() {
    auto const setting = *m_idle_unload.lock_ignoring_poison();
    // Widened before multiplying so that a large minute count cannot overflow; 15 minutes gives
    // 900 seconds.
    auto const limit = std::uint64_t{setting.minutes} * 60;
    auto idle_long_enough = [&] { return m_generations_in_flight.load() == 0 && seconds_since_activity() >= limit; };
    if (!setting.enabled || !idle_long_enough() || !std::holds_alternative<runtime_state::Ready>(runtime_status()))
        return {};
    auto [generation_attempt, generation] = m_generation_lock.try_lock();
    if (generation_attempt != RuntimeLock::Attempt::Acquired)
        return {IdleUnloadResult::Kind::Skipped, "a generation is in flight", std::nullopt};
    auto [lifecycle_attempt, lifecycle] = m_lifecycle_lock.try_lock();
    // A busy lifecycle lock gives the empty result. Idleness is checked again because activity may
    // have started while the locks were being taken.
    if (lifecycle_attempt != RuntimeLock::Attempt::Acquired || !idle_long_enough())
        return {};
    // Read before unload_model changes the status, because the Dormant state needs this id.
    auto const model_id = busy_model_id(runtime_status());
    core::log_info(kRuntimeLog, "unloading the model after idling", {{"minutes", setting.minutes}});
    auto unloaded = unload_model();
    if (!unloaded)
        return {IdleUnloadResult::Kind::Skipped, unloaded.error().display(), std::nullopt};
    if (model_id)
        if (auto state = m_state.lock())
            **state = model_state::Dormant{*model_id};
    return {IdleUnloadResult::Kind::Unloaded, "", *unloaded};
}

} // namespace quelvarn::llama
