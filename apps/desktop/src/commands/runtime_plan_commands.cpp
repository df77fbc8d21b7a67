#include <desktop/commands/runtime_plan_commands.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <core/log.h>
#include <hardware/hardware_meter.h>
#include <llama/model_loading.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

constexpr std::string_view kTarget = "quelvarn_desktop::commands";

// A failed model comes back by a restart, a dormant one by the ordinary load within the budget.
void reload_after_recheck(llama::InferenceRuntime& runtime, llama::RuntimeStatus const& status) {
    auto const loaded = std::holds_alternative<llama::runtime_state::Failed>(status)
                            ? llama::restart_model(runtime)
                            : llama::ensure_model_loaded(runtime);
    if (!loaded)
        core::log_warn(kTarget, "model load after recheck failed",
                       {{"code", core::interface_error_code(loaded.error())}});
}

void start_reload_thread(std::shared_ptr<llama::InferenceRuntime> runtime, llama::RuntimeStatus status) {
    try {
        std::thread([runtime = std::move(runtime), status = std::move(status)] {
            try {
                reload_after_recheck(*runtime, status);
            } catch (std::exception const& error) {
                core::log_warn(kTarget, "model load after recheck failed",
                               {{"code", "runtime"}, {"error", error.what()}});
            } catch (...) {
                core::log_warn(kTarget, "model load after recheck failed", {{"code", "runtime"}});
            }
        }).detach();
    } catch (std::system_error const& error) {
        core::log_warn(kTarget, "model load after recheck failed", {{"code", "runtime"}, {"error", error.what()}});
    }
}

} // namespace

core::Status remember_selected_model(state::AppState& state, std::string const& model_id) {
    // std::mutex has no broken state: a holder that ended abnormally cannot keep later callers out.
    std::lock_guard settings_lock(state.settings_lock);
    auto settings = TRY(storage::load_settings(*state.database));
    if (llama::busy_model_id(llama::runtime_status(*state.runtime)) == model_id)
        settings.selected_model_id = model_id;
    return storage::store_settings(*state.database, settings);
}

core::Result<llama::LoadedModel> switch_to_requested_model(state::AppState& state, std::string const& model_id,
                                                           bool interrupt, bool accept_risk) {
    auto loaded = TRY(llama::switch_model_to(*state.runtime, model_id, interrupt, accept_risk,
                                             [] { return hardware::measure_hardware(); }));
    TRY_VOID(remember_selected_model(state, model_id));
    return loaded;
}

llama::BackendCheck recheck_runtime_backend(state::AppState& state, bool retry) {
    auto check = llama::recheck_backend(state.runtime->backend);
    if (retry && std::holds_alternative<llama::backend_check::Ready>(check)) {
        auto status = llama::runtime_status(*state.runtime);
        if (std::holds_alternative<llama::runtime_state::Dormant>(status) ||
            std::holds_alternative<llama::runtime_state::Failed>(status))
            start_reload_thread(state.runtime, std::move(status));
    }
    return check;
}

ArgResult<BlockingBody> restart_runtime_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(llama::restart_model(*state.runtime), llama::loaded_model_json);
    };
}

ArgResult<BlockingBody> recheck_runtime_command(ArgReader const& args) {
    auto retry = TRY(args.flag("retry"));
    return [retry](state::AppState& state, state::DesktopApp&) {
        return CommandAnswer(llama::backend_check_json(recheck_runtime_backend(state, retry)));
    };
}

ArgResult<BlockingBody> plan_model_load_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    return [model_id = std::move(model_id)](state::AppState& state, state::DesktopApp&) {
        return answer_from(llama::plan_load(*state.runtime, model_id), llama::load_plan_json);
    };
}

ArgResult<CommandAnswer> plan_model_switch_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    return CommandAnswer(llama::switch_plan_json(llama::plan_switch(*state->runtime, model_id)));
}

ArgResult<BlockingBody> switch_model_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    auto interrupt = TRY(args.flag("interruptGeneration"));
    auto accept_risk = TRY(args.optional_flag("acceptRisk"));
    return [model_id = std::move(model_id), interrupt, accept_risk](state::AppState& state, state::DesktopApp&) {
        return answer_from(switch_to_requested_model(state, model_id, interrupt, accept_risk),
                           llama::loaded_model_json);
    };
}

} // namespace quelvarn::desktop::commands
