#pragma once
// The runtime commands that plan, switch, restart and recheck: plan_model_switch answers
// synchronously (it only reads); restart_runtime, recheck_runtime, plan_model_load and switch_model
// run on the blocking pool because they wait for servers, child processes or model files.

#include <string>

#include <llama/backend_check.h>
#include <llama/load_plan.h>
#include <llama/runtime.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// Under the settings lock, records `model_id` as the selected model when the runtime still reports it
// loading or ready, and stores the settings back either way. Call only after the runtime's own locks
// are released; two overlapping starts thus each keep their model only if it is still the current one.
[[nodiscard]] core::Status remember_selected_model(state::AppState& state, std::string const& model_id);

// Switches with a fresh measurement of the machine, then remembers the model. A settings failure is
// answered although the new model stays loaded.
[[nodiscard]] core::Result<llama::LoadedModel>
switch_to_requested_model(state::AppState& state, std::string const& model_id, bool interrupt, bool accept_risk);

// Checks the server program again (finding it first when none was known). With `retry` and a ready
// program, a dormant model is loaded or a failed one restarted on a thread of its own, not awaited.
llama::BackendCheck recheck_runtime_backend(state::AppState& state, bool retry);

ArgResult<BlockingBody> restart_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> recheck_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> plan_model_load_command(ArgReader const& args);
ArgResult<CommandAnswer> plan_model_switch_command(CommandCall& call);
ArgResult<BlockingBody> switch_model_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
