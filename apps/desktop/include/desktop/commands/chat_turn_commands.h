#pragma once
// The chat turn commands: send_message, edit_message and regenerate_answer store or cut the
// conversation's messages and start its answer (llama/chat_turns.h); list_running_answers names the
// answers still being written, so a page shown again can follow them; cancel_generation stops a
// running one. send_message hands its turn to the chat's answer threads; edit_message and
// regenerate_answer run on the blocking pool. The three turn commands may load a model;
// list_running_answers and cancel_generation are synchronous and never wait for a generation.

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

ArgResult<void> send_message_command(CommandCall& call, AnswerLater answer);
ArgResult<BlockingBody> edit_message_command(ArgReader const& args);
ArgResult<BlockingBody> regenerate_answer_command(ArgReader const& args);
ArgResult<CommandAnswer> list_running_answers_command(CommandCall& call);
ArgResult<CommandAnswer> cancel_generation_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
