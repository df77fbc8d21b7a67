#pragma once
// The runtime commands that plan, switch, restart and recheck: plan_model_switch answers
// synchronously (it only reads); restart_runtime, recheck_runtime, plan_model_load and switch_model
// run on the blocking pool because they wait for servers, child processes or model files.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> restart_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> recheck_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> plan_model_load_command(ArgReader const& args);
ArgResult<CommandAnswer> plan_model_switch_command(CommandCall& call);
ArgResult<BlockingBody> switch_model_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
