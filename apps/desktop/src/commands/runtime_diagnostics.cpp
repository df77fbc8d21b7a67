/*
 * Answers the diagnostics command at once with the runtime's diagnostics as JSON; the one failure
 * path shown is a call with no state.
 */
#include <desktop/commands/runtime_diagnostics.h>

#include <llama/runtime.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> get_runtime_diagnostics_command(CommandCall& call) {
    auto state = TRY(call.state());
    return CommandAnswer(llama::runtime_diagnostics_json(state->runtime->diagnostics()));
}

} // namespace quelvarn::desktop::commands
