#pragma once
// The folder agent's commands. agent_grants, agent_remove_folder, agent_set_folder_enabled and
// agent_stop answer in the dispatcher (they block only on one database statement); agent_add_folder,
// agent_preview and agent_ask run on the blocking pool (file system, search, model). A refusal of the
// path jail reaches the page as the code "agent.{code}" with its own text.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// The page's name of the agent's progress steps.
inline constexpr std::string_view kAgentProgressEvent = "agent-progress";

ArgResult<CommandAnswer> agent_grants_command(CommandCall& call);
ArgResult<BlockingBody> agent_add_folder_command(ArgReader const& args);
ArgResult<CommandAnswer> agent_remove_folder_command(CommandCall& call);
ArgResult<CommandAnswer> agent_set_folder_enabled_command(CommandCall& call);
ArgResult<CommandAnswer> agent_stop_command(CommandCall& call);
ArgResult<BlockingBody> agent_preview_command(ArgReader const& args);
ArgResult<BlockingBody> agent_ask_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
