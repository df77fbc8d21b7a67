/*
 * Holds the runtime commands that restart, recheck, plan and switch models. Most read their
 * arguments up front and return a blocking body that calls into the runtime. The switch plan is
 * the exception: it is computed and answered directly from the call's state. Loads, restarts and
 * switches answer with the loaded-model JSON, and plans with their own plan JSON.
 */
#include <desktop/commands/runtime_plan_commands.h>

#include <llama/backend_check.h>
#include <llama/load_plan.h>
#include <llama/model_selection.h>
#include <llama/runtime.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> restart_runtime_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(state.runtime->restart_model(), llama::loaded_model_json);
    };
}

ArgResult<BlockingBody> recheck_runtime_command(ArgReader const& args) {
    // retry is handed to recheck_backend unchanged. The backend check is always serialized, with
    // no failure branch here.
    auto retry = TRY(args.flag("retry"));
    return [retry](state::AppState& state, state::DesktopApp&) {
        return CommandAnswer(llama::backend_check_json(state.runtime->recheck_backend(retry)));
    };
}

ArgResult<BlockingBody> plan_model_load_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    return [model_id = std::move(model_id)](state::AppState& state, state::DesktopApp&) {
        return answer_from(state.runtime->plan_load(model_id), llama::load_plan_json);
    };
}

// plan_switch's result goes straight into switch_plan_json; unlike plan_load, there is no
// answer_from failure path.
ArgResult<CommandAnswer> plan_model_switch_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    return CommandAnswer(llama::switch_plan_json(state->runtime->plan_switch(model_id)));
}

// Switching goes through switch_to_selected_model with the settings store as well as the runtime,
// as starting does. Restart, by contrast, uses only the runtime's own state.
ArgResult<BlockingBody> switch_model_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    auto interrupt = TRY(args.flag("interruptGeneration"));
    auto accept_risk = TRY(args.optional_flag("acceptRisk"));
    // All three arguments are captured by value, so the body owns them whenever it runs.
    return [model_id = std::move(model_id), interrupt, accept_risk](state::AppState& state, state::DesktopApp&) {
        return answer_from(
            llama::switch_to_selected_model(*state.runtime, *state.settings, model_id, interrupt, accept_risk),
            llama::loaded_model_json);
    };
}

} // namespace quelvarn::desktop::commands
