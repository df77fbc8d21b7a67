#pragma once
// The chat turn commands: send_message, edit_message and regenerate_answer store or cut the
// conversation's messages and start its answer (llama/chat_turns.h); cancel_generation stops a
// running one. The three turn commands run on the blocking pool and may load a model;
// cancel_generation is synchronous and never waits for the generation.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> send_message_command(ArgReader const& args);
ArgResult<BlockingBody> edit_message_command(ArgReader const& args);
ArgResult<BlockingBody> regenerate_answer_command(ArgReader const& args);
ArgResult<CommandAnswer> cancel_generation_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
