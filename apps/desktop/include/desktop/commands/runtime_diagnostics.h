#pragma once
// get_runtime_diagnostics: what the runtime can tell about its server program and the server running
// now (llama's RuntimeDiagnostics). Synchronous; never fails.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> get_runtime_diagnostics_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
