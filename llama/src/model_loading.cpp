/*
 * Loads, restarts and releases the model that the backend server runs. A load first prepares: it
 * checks the installed file's size, GGUF header and digest, works out thinking support and builds
 * a plan, all without touching the state. Only then does it unload the current model, mark the
 * state Loading and try the server up to four times, shrinking the plan after each failure, before
 * storing a Running state. m_unload_counter acts as a generation number: release paths bump it,
 * and a load that finds it changed since it began gives up and stops any server it started. The
 * lifecycle lock serialises starts and releases, while the state lock is held only briefly.
 */
#include <llama/runtime.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <llama/generation_options.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <platform/process_facts.h>

#include "log_targets.h"
#include "runtime_failures.h"

namespace quelvarn::llama {

namespace {

// Upper bound on server starts per load; retry_plan_after_failure may run out of smaller plans
// sooner.
constexpr int kMaxStartAttempts = 4;

// A published digest judges a file that still has its recorded size.
core::Status check_digest(FoundModel const& found) {
    auto const& expected = found.model.descriptor.sha256;
    // A model with no published digest passes unchecked.
    if (!expected)
        return {};
    auto const& id = found.model.descriptor.id;
    auto outcome = models::verify_file_sha256(found.path, *expected);
    // A digest that cannot be computed, for example an unreadable file, also marks the model
    // damaged.
    if (!outcome)
        return core::fail(models::damaged_model(outcome.error(), id));
    // Only a mismatch fails; any other outcome counts as a match.
    if (!std::holds_alternative<models::DigestMismatch>(*outcome))
        return {};
    return core::fail(models::damaged_model(
        core::CoreError::invalid_input("model checksum mismatch; verify or replace the weights in Models")
            .with_fields(models::checksum_mismatch_fields()),
        id));
}

} // namespace

// What a load has worked out before any server is touched.
struct InferenceRuntime::PreparedLoad {
    FoundModel found;
    // Comes from the descriptor, or from the chat template when the descriptor says Unknown.
    ThinkingSupport thinking = ThinkingSupport::Unknown;
    LoadPlan plan;
};

// The order matters: the user's overrides change the context and the estimate that offload_notes
// then uses to cap GPU layers. Accelerator memory comes from the probed capabilities, and is
// unknown without them.
core::Result<LoadPlan> InferenceRuntime::plan_for(models::InstalledModel const& model,
                                                  std::optional<models::GgufFacts> const& facts,
                                                  hardware::HardwareProfile const& hardware, bool accept_risk) {
    auto const overrides = current_plan_overrides();
    auto plan = TRY(plan_context_and_offload(model, facts, hardware, current_performance_profile(),
                                             current_memory_policy(), accept_risk));
    plan = apply_plan_overrides(std::move(plan), overrides);
    auto const probed = capabilities();
    return offload_notes(std::move(plan), probed ? probed->accelerator_bytes : std::nullopt);
}

// Steps that may refuse the load; none of them changes the state or the running model.
core::Result<InferenceRuntime::PreparedLoad> InferenceRuntime::prepare_load(std::string_view id, bool accept_risk) {
    PreparedLoad prepared;
    prepared.found = TRY(find_installed_model(id));
    // A cut-off or changed copy is known by its size alone, however it came, before its header is read
    // or its digest taken. Each of these refusals names the model: a dormant model's refused load (the
    // start-up load) reaches the page only as the runtime's failed status, which says nothing else of
    // which file it was.
    TRY_VOID(models::check_installed_size(prepared.found.model, prepared.found.path));
    auto read = models::read_gguf_facts(prepared.found.path);
    if (!read)
        return core::fail(models::installed_file_failure(std::move(read).error(), id));
    auto facts = std::move(*read);
    prepared.thinking = prepared.found.model.descriptor.profile.thinking;
    if (prepared.thinking == ThinkingSupport::Unknown)
        prepared.thinking = thinking_support_from_template(facts.chat_template);
    // The digest is taken only after the size and the header have passed, and before any planning.
    TRY_VOID(check_digest(prepared.found));
    auto const hardware = hardware_snapshot();
    prepared.plan = TRY(plan_for(prepared.found.model, facts, hardware, accept_risk));
    if (accept_risk)
        core::log_warn(
            kRuntimeLog, "loading a model the budget advises against, at the user's request",
            {{"model", std::string(id)},
             {"gpu_layers", prepared.plan.gpu_layers},
             {"total_layers", prepared.plan.total_layers ? fmt::to_string(*prepared.plan.total_layers) : "none"},
             {"estimated_bytes", prepared.plan.estimated_total_bytes.value_or(0)},
             {"budget_bytes",
              prepared.plan.memory_budget_bytes ? fmt::to_string(*prepared.plan.memory_budget_bytes) : "none"}});
    // Refused even when the user accepted the risk, since accept_risk only relaxes the budget
    // check inside the plan.
    if (hardware.memory_pressure == hardware::MemoryPressure::Critical)
        return core::fail(core::CoreError::insufficient_memory(
            fmt::format("this machine is under critical memory pressure; close something before loading {}", id)));
    return prepared;
}

core::Result<LoadedModel> InferenceRuntime::become_running(RunningServer server, PreparedLoad const& prepared,
                                                           LoadPlan const& plan, BackendProgram const& program) {
    auto const& id = prepared.found.model.descriptor.id;
    auto props = fetch_props(bearer_header(server));
    // The backend's own n_ctx wins when its props report one; otherwise the planned context is
    // assumed.
    auto const allocated = props && props->n_ctx ? *props->n_ctx : plan.context_length;
    if (allocated != plan.context_length)
        core::log_info(kRuntimeLog, "the backend allocated a different context than planned",
                       {{"asked", plan.context_length}, {"got", allocated}});
    LoadedModel loaded{id,
                       program.version,
                       plan.accelerator,
                       allocated,
                       plan.gpu_layers,
                       plan.threads,
                       server.port(),
                       server.pid(),
                       core::unix_now(),
                       server.load_ms(),
                       prepared.thinking};
    auto running = std::make_unique<RunningModel>(
        RunningModel{std::move(server), loaded, prepared.found.model.descriptor.profile, plan});
    auto state = TRY(lock_state()); // a broken lock drops (and so stops) the new server
    *state = model_state::Running{std::move(running)};
    touch_last_activity();
    return loaded;
}

core::Result<LoadedModel> InferenceRuntime::start_attempts(PreparedLoad const& prepared, BackendProgram const& program,
                                                           std::uint64_t counter) {
    // Without probed capabilities, the start assumes the backend accepts every option.
    auto const accepted = capabilities().value_or(BackendCapabilities::accept_everything());
    auto plan = prepared.plan;
    std::optional<core::CoreError> last_failure;
    for (int attempt = 1; attempt <= kMaxStartAttempts; ++attempt) {
        ServerStart start{
            program,           accepted, prepared.found.path, prepared.found.model.descriptor.id, server_plan(plan),
            &m_unload_counter, counter,  m_server_timings};
        auto server = start_server(start);
        if (server) {
            // A release arrived while the server was starting, so the fresh server is stopped
            // instead of installed.
            if (counter_changed(counter)) {
                TRY_VOID(stop_server(std::move(*server), m_server_timings));
                return core::fail(loading_stopped());
            }
            return become_running(std::move(*server), prepared, plan, program);
        }
        // A release during a failed start ends the load at once, without retrying or recording a
        // Failed state.
        if (counter_changed(counter))
            return core::fail(server.error());
        core::log_warn(kRuntimeLog, "the backend would not start; trying a smaller plan",
                       {{"attempt", attempt},
                        {"error", server.error().display()},
                        {"context", plan.context_length},
                        {"gpu_layers", plan.gpu_layers}});
        last_failure = server.error();
        auto smaller = retry_plan_after_failure(plan);
        if (!smaller)
            break;
        plan = std::move(*smaller);
    }
    // The loop always runs at least once and sets last_failure before it breaks or ends, so the
    // dereference is sound.
    auto state = TRY(lock_state());
    *state = model_state::Failed::of(*last_failure);
    return core::fail(*last_failure);
}

core::Result<FoundModel> InferenceRuntime::find_installed_model(std::string_view id) {
    auto installed = TRY(m_model_store->installed_models());
    auto found = std::find_if(installed.begin(), installed.end(),
                              [&](models::InstalledModel const& model) { return model.descriptor.id == id; });
    if (found == installed.end())
        return core::fail(core::CoreError::not_found(fmt::format("{} is not installed", core::excerpt(id))));
    // The model list and its path are read separately, and either read's failure is returned as it
    // is.
    auto path = TRY(m_model_store->model_path(id));
    return FoundModel{std::move(*found), std::move(path)};
}

// Unlike a real load, this makes no size or digest check, and an unreadable header only means
// planning without facts.
core::Result<LoadPlan> InferenceRuntime::plan_load(std::string_view id, bool accept_risk) {
    auto found = TRY(find_installed_model(id));
    auto facts = models::read_gguf_facts(found.path);
    return plan_for(found.model, facts ? std::optional(std::move(*facts)) : std::nullopt, hardware_snapshot(),
                    accept_risk);
}

core::Result<LoadedModel> InferenceRuntime::load_model(std::string_view id, bool accept_risk, std::uint64_t counter) {
    if (counter_changed(counter))
        return core::fail(loading_stopped());
    auto const status = runtime_status();
    // Asking for the model that is already ready returns it without a restart.
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status); ready && ready->model.model_id == id)
        return ready->model;
    auto const found_program = program();
    if (!found_program)
        return core::fail(core::CoreError::unsupported(
            "inference backend unavailable; check installed files, dependencies and security software history"));
    // Preparing before unloading means a refused load leaves the current model running.
    auto prepared = TRY(prepare_load(id, accept_risk));
    TRY(unload_model());
    {
        auto state = TRY(lock_state());
        *state = model_state::Loading{std::string(id)};
    }
    return start_attempts(prepared, *found_program, counter);
}

// The state is swapped to Idle under the lock, and the server is stopped after the lock is
// released. The stopped server's pid is returned, or nothing when no server was running.
core::Result<std::optional<std::uint32_t>> InferenceRuntime::unload_model() {
    ModelState taken;
    {
        auto state = TRY(lock_state());
        taken = std::exchange(*state, model_state::Idle{});
    }
    auto* running = std::get_if<model_state::Running>(&taken);
    if (!running)
        return std::nullopt;
    auto const pid = running->model->server.pid();
    TRY_VOID(stop_server(std::move(running->model->server), m_server_timings));
    return pid;
}

core::Result<std::optional<std::uint32_t>> InferenceRuntime::release_model() {
    // Bumped before waiting for the lifecycle lock, so a load that holds that lock sees the change
    // and stops.
    m_unload_counter.fetch_add(1);
    auto lifecycle = TRY(lock_lifecycle());
    if (auto selected = m_selected_model.lock())
        (*selected)->reset();
    return unload_model();
}

// The counter is bumped only when the runtime status shows this very model loading or ready. A
// Failed state counts as holding the model whatever its id. remove runs in every case that gets
// past the locks, while the lifecycle lock is still held.
core::Status InferenceRuntime::release_for_removal(std::string_view id, std::function<core::Status()> const& remove) {
    auto const status = runtime_status();
    auto const* loading = std::get_if<runtime_state::Loading>(&status);
    auto const* ready = std::get_if<runtime_state::Ready>(&status);
    if ((loading && loading->model_id == id) || (ready && ready->model.model_id == id))
        m_unload_counter.fetch_add(1);
    auto lifecycle = TRY(lock_lifecycle());
    bool holds_it = false;
    {
        auto state = TRY(lock_state());
        if (auto const* dormant = std::get_if<model_state::Dormant>(&*state))
            holds_it = dormant->model_id == id;
        else if (auto const* now_loading = std::get_if<model_state::Loading>(&*state))
            holds_it = now_loading->model_id == id;
        else if (auto const* running = std::get_if<model_state::Running>(&*state))
            holds_it = running->model->loaded.model_id == id;
        else
            holds_it = std::holds_alternative<model_state::Failed>(*state);
    }
    if (holds_it) {
        if (auto selected = m_selected_model.lock())
            (*selected)->reset();
        TRY(unload_model());
    }
    return remove();
}

core::Result<RuntimeStatus> InferenceRuntime::release_and_report() {
    TRY(release_model());
    return runtime_status();
}

core::Result<LoadedModel> InferenceRuntime::start_model(std::string const& id, bool accept_risk) {
    // Read before taking the lifecycle lock, so a release requested while this call waits for the
    // lock cancels the load.
    auto const counter = m_unload_counter.load();
    auto lifecycle = TRY(lock_lifecycle());
    // Records the chosen id so that restart_model can retry it after a failure.
    if (auto selected = m_selected_model.lock())
        **selected = id;
    auto loaded = load_model(id, accept_risk, counter);
    if (!loaded)
        core::log_warn(kRuntimeLog, "the model was not loaded",
                       {{"model", core::excerpt(id)},
                        {"code", core::interface_error_code(loaded.error())},
                        {"risk_accepted", accept_risk},
                        {"error", loaded.error().text}});
    return loaded;
}

// The id comes from the current state; a Failed state falls back to the selected id, and Idle has
// nothing to restart. The restart never accepts risk, so it is refused where the budget advises
// against it.
core::Result<LoadedModel> InferenceRuntime::restart_model() {
    std::string id;
    {
        auto state = TRY(lock_state());
        if (auto const* dormant = std::get_if<model_state::Dormant>(&*state))
            id = dormant->model_id;
        else if (auto const* loading = std::get_if<model_state::Loading>(&*state))
            id = loading->model_id;
        else if (auto const* running = std::get_if<model_state::Running>(&*state))
            id = running->model->loaded.model_id;
        else if (std::holds_alternative<model_state::Idle>(*state))
            return core::fail(core::CoreError::runtime("there is no model loaded to restart"));
        else {
            auto selected = *m_selected_model.lock_ignoring_poison();
            if (!selected)
                return core::fail(core::CoreError::runtime("no model selected to retry"));
            id = *selected;
        }
    }
    TRY(release_model());
    return start_model(id, false);
}

// The pid is read under the state lock, and the process is measured outside it; any state other
// than Running gives no size.
std::optional<std::uint64_t> InferenceRuntime::backend_resident_bytes() {
    std::optional<std::uint32_t> pid;
    if (auto state = m_state.lock())
        if (auto const* running = std::get_if<model_state::Running>(&**state))
            pid = running->model->server.pid();
    return pid ? platform::process_resident_bytes(*pid) : std::nullopt;
}

} // namespace quelvarn::llama
