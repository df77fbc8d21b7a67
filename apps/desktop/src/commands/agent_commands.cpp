/*
 * Window commands for the folder agent, in two shapes. `CommandCall` handlers take the app state
 * at once and answer directly. `ArgReader` handlers read their arguments first and return a
 * `BlockingBody` closure that runs later with the `AppState` and `DesktopApp`. Every grant change
 * answers with the full grant list, and the agent's stop signal is shared by stop, preview, ask
 * and the folder changes.
 */
#include <desktop/commands/agent_commands.h>

#include <agent/tools.h>

#include <desktop/folder_agent.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

// Every grant command answers with the whole current list, turned into JSON by `grant_list_json`.
CommandAnswer grant_list_answer(core::Result<std::vector<agent::AgentGrant>> grants) {
    return answer_from(std::move(grants), agent::grant_list_json);
}

} // namespace

ArgResult<CommandAnswer> agent_grants_command(CommandCall& call) {
    auto state = TRY(call.state());
    // The grants are reloaded from the database before answering, so the list reflects what is
    // stored.
    return grant_list_answer(agent::reload_grants(*state->agent.grants, *state->database));
}

ArgResult<BlockingBody> agent_add_folder_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    // The path is read before the closure is built and captured by value, because the closure runs
    // after the argument reader is gone.
    return [path = std::move(path)](state::AppState& state, state::DesktopApp&) {
        return grant_list_answer(agent::add_agent_folder(*state.database, *state.agent.grants, path));
    };
}

ArgResult<CommandAnswer> agent_remove_folder_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto grant_id = TRY(call.args().text("grantId"));
    auto& folder_agent = state->agent;
    // Removing a folder and toggling it also receive the stop signal, alongside the database and
    // grant list.
    return grant_list_answer(
        agent::remove_agent_folder(*state->database, *folder_agent.grants, *folder_agent.stop, grant_id));
}

ArgResult<CommandAnswer> agent_set_folder_enabled_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto grant_id = TRY(call.args().text("grantId"));
    auto enabled = TRY(call.args().flag("enabled"));
    auto& folder_agent = state->agent;
    return grant_list_answer(
        agent::set_agent_folder_enabled(*state->database, *folder_agent.grants, *folder_agent.stop, grant_id, enabled));
}

ArgResult<CommandAnswer> agent_stop_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Raising the stop answers with JSON null.
    state->agent.stop->raise();
    return CommandAnswer(core::OrderedJson(nullptr));
}

ArgResult<BlockingBody> agent_preview_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    auto from_line = TRY(args.optional_u64("fromLine"));
    auto to_line = TRY(args.optional_u64("toLine"));
    return [path = std::move(path), from_line, to_line](state::AppState& state, state::DesktopApp&) -> CommandAnswer {
        // Stop and the exit end it; a stop meant for an earlier question does not.
        auto output = agent::agent_preview(*state.agent.grants, path, from_line, to_line,
                                           agent::stop_raised_from_now(*state.agent.stop));
        // A refusal from the preview is turned into a command error by `refusal_command_error`.
        if (!output)
            return std::unexpected(agent::refusal_command_error(output.error()));
        return agent::tool_output_json(*output);
    };
}

ArgResult<BlockingBody> agent_ask_command(ArgReader const& args) {
    auto question = TRY(args.text("question"));
    // The page may leave it out; then noisy folders stay skipped.
    auto include_noisy = TRY(args.optional_flag("includeNoisy"));
    return [question = std::move(question), include_noisy](state::AppState& state, state::DesktopApp& app) {
        // The model wraps the runtime for this one question only; `services` holds its address,
        // which is valid only inside this closure.
        RuntimeAnswerModel model(*state.runtime);
        auto& events = app.handle();
        agent::QuestionServices services{
            .registry = *state.agent.grants,
            .stop = *state.agent.stop,
            .busy = *state.agent.busy,
            .settings = *state.settings,
            .model = &model,
            .total_memory = measured_total_memory,
            .progress =
                [&events](agent::AgentProgress const& step) {
                    // Each progress step is sent to the window as an event while the question is
                    // still being answered.
                    events.emit(kAgentProgressEvent, agent::agent_progress_json(step));
                },
        };
        return answer_from(agent::answer_agent_question(services, question, include_noisy), agent::agent_answer_json);
    };
}

} // namespace quelvarn::desktop::commands
