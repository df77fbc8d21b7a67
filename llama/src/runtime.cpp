#include <llama/runtime.h>

#include <fmt/format.h>

#include <core/log.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <llama/model_loading.h>

namespace quelvarn::llama {

namespace {

constexpr std::string_view kTarget = "quelvarn_llama::runtime";

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

RuntimeStatus status_of(ModelState const& state) {
    return std::visit(
        Overloaded{
            [](model_state::Idle const&) -> RuntimeStatus { return runtime_state::Idle{}; },
            [](model_state::Dormant const& s) -> RuntimeStatus { return runtime_state::Dormant{s.model_id}; },
            [](model_state::Loading const& s) -> RuntimeStatus { return runtime_state::Loading{s.model_id}; },
            [](model_state::Running const& s) -> RuntimeStatus { return runtime_state::Ready{s.model->loaded}; },
            [](model_state::Failed const& s) -> RuntimeStatus {
                return runtime_state::Failed{s.code, s.message};
            },
        },
        state);
}

core::CoreError loading_stopped() {
    return core::CoreError::runtime("model loading was stopped");
}

std::uint64_t seconds_since_activity(InferenceRuntime& runtime) {
    auto last = runtime.last_activity.lock_ignoring_poison();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(InferenceRuntime::Clock::now() - *last).count());
}

} // namespace

InferenceRuntime::InferenceRuntime(std::shared_ptr<models::ModelProvider> store, hardware::HardwareProfile measured,
                                   std::optional<BackendProgram> found_program,
                                   std::optional<BackendCapabilities> probed)
    : model_store(std::move(store))
    , hardware(std::move(measured)) {
    if (found_program)
        backend.fill_program(std::move(*found_program));
    if (probed)
        backend.fill_capabilities(std::move(*probed));
}

core::OrderedJson loaded_model_json(LoadedModel const& model) {
    core::OrderedJson json = core::OrderedJson::object();
    json["model_id"] = model.model_id;
    json["backend"] = model.backend;
    json["accelerator"] = hardware::accelerator_name(model.accelerator);
    json["context_length"] = model.context_length;
    json["gpu_layers"] = model.gpu_layers;
    json["threads"] = model.threads;
    json["port"] = model.port;
    json["pid"] = model.pid;
    json["loaded_at"] = model.loaded_at;
    json["load_ms"] = model.load_ms;
    json["thinking"] = models::thinking_support_name(model.thinking);
    return json;
}

core::OrderedJson runtime_status_json(RuntimeStatus const& status) {
    core::OrderedJson json = core::OrderedJson::object();
    std::visit(Overloaded{
                   [&](runtime_state::NotConfigured const& s) {
                       json["state"] = "not_configured";
                       json["reason"] = s.reason;
                   },
                   [&](runtime_state::Idle const&) { json["state"] = "idle"; },
                   [&](runtime_state::Dormant const& s) {
                       json["state"] = "dormant";
                       json["model_id"] = s.model_id;
                   },
                   [&](runtime_state::Loading const& s) {
                       json["state"] = "loading";
                       json["model_id"] = s.model_id;
                   },
                   [&](runtime_state::Ready const& s) {
                       json["state"] = "ready";
                       json.update(loaded_model_json(s.model));
                   },
                   [&](runtime_state::Failed const& s) {
                       json["state"] = "failed";
                       json["code"] = s.code;
                       json["message"] = s.message;
                   },
               },
               status);
    return json;
}

std::optional<std::string> busy_model_id(RuntimeStatus const& status) {
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status))
        return ready->model.model_id;
    if (auto const* loading = std::get_if<runtime_state::Loading>(&status))
        return loading->model_id;
    return std::nullopt;
}

RuntimeStatus runtime_status(InferenceRuntime& runtime) {
    if (!runtime.backend.program())
        return runtime_state::NotConfigured{"runtime.backend_missing"};
    auto state = runtime.state.lock();
    if (!state)
        return runtime_state::Failed{"runtime", "the runtime lock is poisoned"};
    if (auto* running = std::get_if<model_state::Running>(&**state)) {
        if (auto code = server_exit_status(running->model->server)) {
            auto message = fmt::format("the backend for {} exited unexpectedly with status {}",
                                       running->model->loaded.model_id, *code);
            **state = model_state::Failed{"runtime", message}; // releases the dead server
            return runtime_state::Failed{"runtime", std::move(message)};
        }
    }
    return status_of(**state);
}

hardware::HardwareProfile hardware_snapshot(InferenceRuntime& runtime) {
    auto held = runtime.hardware.lock();
    if (!held)
        return hardware::default_hardware_profile();
    return **held;
}

void store_hardware_snapshot(InferenceRuntime& runtime, hardware::HardwareProfile profile) {
    if (auto held = runtime.hardware.lock())
        **held = std::move(profile);
}

MemoryPolicy current_memory_policy(InferenceRuntime& runtime) {
    auto held = runtime.memory_policy.lock();
    return held ? **held : MemoryPolicy::Balanced;
}

void set_memory_policy(InferenceRuntime& runtime, MemoryPolicy policy) {
    if (auto held = runtime.memory_policy.lock())
        **held = policy;
}

PerformanceProfile current_performance_profile(InferenceRuntime& runtime) {
    auto held = runtime.performance_profile.lock();
    return held ? **held : PerformanceProfile::Balanced;
}

void set_performance_profile(InferenceRuntime& runtime, PerformanceProfile profile) {
    if (auto held = runtime.performance_profile.lock())
        **held = profile;
}

PlanOverrides current_plan_overrides(InferenceRuntime& runtime) {
    auto held = runtime.plan_overrides.lock();
    return held ? **held : PlanOverrides{};
}

void set_plan_overrides(InferenceRuntime& runtime, PlanOverrides overrides) {
    if (auto held = runtime.plan_overrides.lock())
        **held = overrides;
}

void set_idle_unload(InferenceRuntime& runtime, IdleUnload setting) {
    if (auto held = runtime.idle_unload.lock())
        **held = setting;
}

void touch_last_activity(InferenceRuntime& runtime) {
    *runtime.last_activity.lock_ignoring_poison() = InferenceRuntime::Clock::now();
}

core::Result<core::PoisonableMutex<ModelState>::Guard> lock_runtime_state(InferenceRuntime& runtime) {
    auto guard = runtime.state.lock();
    if (!guard)
        return core::fail(core::CoreError::runtime("the runtime lock is poisoned"));
    return std::move(*guard);
}

core::Result<RuntimeLock::Guard> lock_lifecycle(InferenceRuntime& runtime) {
    auto guard = runtime.lifecycle_lock.lock();
    if (!guard)
        return core::fail(core::CoreError::runtime("the runtime's lifecycle lock is poisoned"));
    return std::move(*guard);
}

core::Status set_dormant_model(InferenceRuntime& runtime, std::string const& model_id) {
    auto lifecycle = TRY(lock_lifecycle(runtime));
    auto state = TRY(lock_runtime_state(runtime));
    if (!std::holds_alternative<model_state::Idle>(*state))
        return {};
    if (auto selected = runtime.selected_model.lock())
        **selected = model_id;
    *state = model_state::Dormant{model_id};
    return {};
}

core::CoreError runtime_error_from_message(std::string_view message) {
    // A Failed status keeps the display text, so a runtime failure already carries the prefix.
    auto const prefix = core::CoreError::runtime("").display();
    if (message.starts_with(prefix))
        message.remove_prefix(prefix.size());
    return core::CoreError::runtime(std::string(message));
}

namespace {

core::Result<std::string> dormant_model_to_load(RuntimeStatus const& status) {
    return std::visit(
        Overloaded{
            [](runtime_state::Dormant const& s) -> core::Result<std::string> { return s.model_id; },
            [](runtime_state::Failed const& s) -> core::Result<std::string> {
                return core::fail(runtime_error_from_message(s.message));
            },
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

core::Result<LoadedModel> reload_dormant(InferenceRuntime& runtime, std::string const& model_id,
                                         std::uint64_t counter) {
    auto budget = hardware::compute_memory_budget(hardware_snapshot(runtime), current_memory_policy(runtime));
    if (!budget.bytes)
        return core::fail(
            core::CoreError::unsupported("available memory is unknown; load the model manually in Models"));
    return load_model(runtime, model_id, false, counter);
}

} // namespace

core::Result<LoadedModel> ensure_model_loaded(InferenceRuntime& runtime) {
    auto const counter = runtime.unload_counter.load();
    auto lifecycle = TRY(lock_lifecycle(runtime));
    if (runtime.unload_counter.load() != counter)
        return core::fail(loading_stopped());
    auto const status = runtime_status(runtime);
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status))
        return ready->model;
    auto model_id = TRY(dormant_model_to_load(status));
    {
        auto state = TRY(lock_runtime_state(runtime));
        *state = model_state::Loading{model_id};
    }
    auto loaded = reload_dormant(runtime, model_id, counter);
    if (!loaded && runtime.unload_counter.load() == counter) {
        auto const code = core::interface_error_code(loaded.error());
        core::log_warn(kTarget, "model recovery failed", {{"code", code}, {"model", model_id}});
        if (auto state = runtime.state.lock())
            **state = model_state::Failed{code, loaded.error().display()};
    }
    return loaded;
}

IdleUnloadResult idle_unload_check(InferenceRuntime& runtime) {
    auto const setting = *runtime.idle_unload.lock_ignoring_poison();
    auto const limit = std::uint64_t{setting.minutes} * 60;
    auto idle_long_enough = [&] {
        return runtime.generations_in_flight.load() == 0 && seconds_since_activity(runtime) >= limit;
    };
    if (!setting.enabled || !idle_long_enough() ||
        !std::holds_alternative<runtime_state::Ready>(runtime_status(runtime)))
        return {};
    auto [generation_attempt, generation] = runtime.generation_lock.try_lock();
    if (generation_attempt != RuntimeLock::Attempt::Acquired)
        return {IdleUnloadResult::Kind::Skipped, "a generation is in flight", std::nullopt};
    auto [lifecycle_attempt, lifecycle] = runtime.lifecycle_lock.try_lock();
    if (lifecycle_attempt != RuntimeLock::Attempt::Acquired || !idle_long_enough())
        return {};
    auto const model_id = busy_model_id(runtime_status(runtime));
    core::log_info(kTarget, "unloading the model after idling", {{"minutes", setting.minutes}});
    auto unloaded = unload_model(runtime);
    if (!unloaded)
        return {IdleUnloadResult::Kind::Skipped, unloaded.error().display(), std::nullopt};
    if (model_id)
        if (auto state = runtime.state.lock())
            **state = model_state::Dormant{*model_id};
    return {IdleUnloadResult::Kind::Unloaded, "", *unloaded};
}

} // namespace quelvarn::llama
