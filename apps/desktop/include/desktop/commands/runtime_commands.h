#pragma once
// The runtime commands: start_runtime and stop_runtime (on the blocking pool; they block on the
// server's start or stop) and get_runtime_status (synchronous, never waits for a load).

#include <string>

#include <llama/runtime.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// Starts the model, then records it as the selected model when the runtime still reports it
// (under the settings lock, taken only after the runtime's locks are released).
core::Result<llama::LoadedModel> start_requested_model(state::AppState& state, std::string const& model_id,
                                                       bool accept_risk);
// Releases the model and answers the status after it; the settings are left alone.
core::Result<llama::RuntimeStatus> stop_current_model(state::AppState& state);

ArgResult<BlockingBody> start_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> stop_runtime_command(ArgReader const& args);
ArgResult<CommandAnswer> get_runtime_status_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
