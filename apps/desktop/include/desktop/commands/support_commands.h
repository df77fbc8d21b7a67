#pragma once
// export_diagnostics and check_for_update: pool bodies without arguments. The report blocks on files
// and the database; the check on one HTTPS request (at most 15 s).

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> export_diagnostics_command(ArgReader const& args);
ArgResult<BlockingBody> check_for_update_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
