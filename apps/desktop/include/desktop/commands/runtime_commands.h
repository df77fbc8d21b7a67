#pragma once
// The runtime commands: start_runtime and stop_runtime (on the blocking pool; they block on the
// server's start or stop) and get_runtime_status (synchronous, never waits for a load).

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> start_runtime_command(ArgReader const& args);
ArgResult<BlockingBody> stop_runtime_command(ArgReader const& args);
ArgResult<CommandAnswer> get_runtime_status_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
