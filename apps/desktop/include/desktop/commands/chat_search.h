#pragma once
// search_conversations: the conversation search over the database (storage/conversation_search.h).
// Runs on the blocking pool; blocks on the database.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> search_conversations_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
