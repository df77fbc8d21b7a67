#pragma once
// The plug-ins view's commands. Five answer at once (list, sandbox facts, log, enable, grant); install,
// uninstall and run block on files, the database and the plug-in's call, so they run on the pool.

#include <core/error.h>
#include <core/json.h>
#include <plugin_host/run.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// The run command's body: finds the plug-in before the settings are read; the locale is "de" only for
// a German interface; absent options are JSON null.
[[nodiscard]] core::Result<plugin_host::RunOutcome>
run_requested_capability(state::AppState& state, std::string const& plugin_id, std::string capability_id,
                         std::string input, core::OrderedJson options);

// The uninstall command's body: the folder and registry entry, then the plug-in's stored pairs. A
// failed removal keeps the pairs.
[[nodiscard]] core::Status remove_plugin_and_storage(state::AppState& state, std::string const& plugin_id);

ArgResult<CommandAnswer> list_plugins_command(CommandCall& call);
ArgResult<CommandAnswer> plugin_runtime_info_command(CommandCall& call);
ArgResult<CommandAnswer> plugin_logs_command(CommandCall& call);
ArgResult<CommandAnswer> set_plugin_enabled_command(CommandCall& call);
ArgResult<CommandAnswer> set_plugin_grant_command(CommandCall& call);
ArgResult<BlockingBody> install_plugin_command(ArgReader const& args);
ArgResult<BlockingBody> uninstall_plugin_command(ArgReader const& args);
ArgResult<BlockingBody> run_plugin_capability_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
