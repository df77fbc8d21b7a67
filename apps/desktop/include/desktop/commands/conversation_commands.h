#pragma once
// The conversation and message commands: thin layers over one storage call each (or, for
// cancel_generation, the runtime's cancel registry). Synchronous; they block on the database lock
// for one statement.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> list_conversations_command(CommandCall& call);
ArgResult<CommandAnswer> create_conversation_command(CommandCall& call);
ArgResult<CommandAnswer> rename_conversation_command(CommandCall& call);
ArgResult<CommandAnswer> delete_conversation_command(CommandCall& call);
ArgResult<CommandAnswer> set_conversation_model_command(CommandCall& call);
ArgResult<CommandAnswer> list_messages_command(CommandCall& call);
ArgResult<CommandAnswer> delete_message_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
