#pragma once
// The chat turn commands: send_message, edit_message and regenerate_answer store or cut the
// conversation's messages and start its answer (see chat_answer.h); cancel_generation stops a running
// one. The three turn commands run on the blocking pool and may load a model; cancel_generation is
// synchronous and never waits for the generation.

#include <cstdint>

#include <core/chat.h>

#include <desktop/commands/chat_answer.h>
#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

struct SendOutcome {
    core::ChatMessage message;
    core::Conversation conversation;
    AnswerStart answer;
};

struct RegenerateOutcome {
    std::int64_t removed = 0;
    AnswerStart answer;
};

core::OrderedJson send_outcome_to_json(SendOutcome const& outcome);
core::OrderedJson regenerate_outcome_to_json(RegenerateOutcome const& outcome);

[[nodiscard]] core::Result<SendOutcome> send_message(platform::AppHandle& app, state::AppState& state,
                                                     std::string const& conversation_id, std::string_view content);
[[nodiscard]] core::Result<SendOutcome> edit_message(platform::AppHandle& app, state::AppState& state,
                                                     std::string const& message_id, std::string_view content);
[[nodiscard]] core::Result<RegenerateOutcome> regenerate_answer(platform::AppHandle& app, state::AppState& state,
                                                                std::string const& conversation_id);

ArgResult<BlockingBody> send_message_command(ArgReader const& args);
ArgResult<BlockingBody> edit_message_command(ArgReader const& args);
ArgResult<BlockingBody> regenerate_answer_command(ArgReader const& args);
ArgResult<CommandAnswer> cancel_generation_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
