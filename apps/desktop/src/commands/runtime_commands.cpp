/*
 * Turns the runtime start, stop and status commands into calls on the shared runtime. Start and
 * stop read their arguments first and return a body that is later given the app state to do the
 * work. Status answers at once from the state the call carries. answer_from turns each result into
 * JSON or an error.
 */
#include <desktop/commands/runtime_commands.h>

#include <llama/model_selection.h>
#include <llama/runtime.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> start_runtime_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    // An absent acceptRisk is passed on as optional_flag yields it. A malformed argument ends the
    // command before any body exists.
    auto accept_risk = TRY(args.optional_flag("acceptRisk"));
    return [model_id = std::move(model_id), accept_risk](state::AppState& state, state::DesktopApp&) {
        return answer_from(llama::start_selected_model(*state.runtime, *state.settings, model_id, accept_risk),
                           llama::loaded_model_json);
    };
}

// The settings are left alone: the model stays selected for the next start.
ArgResult<BlockingBody> stop_runtime_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(state.runtime->release_and_report(), llama::runtime_status_json);
    };
}

ArgResult<CommandAnswer> get_runtime_status_command(CommandCall& call) {
    auto state = TRY(call.state());
    return CommandAnswer(llama::runtime_status_json(state->runtime->runtime_status()));
}

} // namespace quelvarn::desktop::commands
