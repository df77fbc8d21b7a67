/*
 * Command bodies for chat turns, each passing its arguments to the app state's chat_turns or
 * runtime and turning the outcome into a command answer. send_message is given a callback and
 * answers later. Edit and regenerate run as blocking bodies, while listing running answers and
 * cancelling answer at once.
 */
#include <desktop/commands/chat_turn_commands.h>

#include <llama/chat_turns.h>
#include <llama/runtime.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

ArgResult<void> send_message_command(CommandCall& call, AnswerLater answer) {
    // Fails here when the app state is not registered, before any argument is read.
    auto state = TRY(call.state());
    auto conversation_id = TRY(call.args().text("conversationId"));
    auto content = TRY(call.args().text("content"));
    state->chat_turns->send_message(call.app().handle(), std::move(conversation_id), std::move(content),
                                    [answer = std::move(answer)](core::Result<llama::SendOutcome> outcome) {
                                        answer(answer_from(std::move(outcome), llama::send_outcome_to_json));
                                    });
    // This empty success only says the call was accepted; the real outcome is answered when
    // chat_turns calls the callback.
    return {};
}

ArgResult<BlockingBody> edit_message_command(ArgReader const& args) {
    auto message_id = TRY(args.text("messageId"));
    auto content = TRY(args.text("content"));
    // Both strings are captured by value because the body runs after this function has returned.
    return BlockingBody([message_id = std::move(message_id), content = std::move(content)](state::AppState& state,
                                                                                           state::DesktopApp& app) {
        return answer_from(state.chat_turns->edit_message(app.handle(), message_id, content),
                           llama::send_outcome_to_json);
    });
}

ArgResult<BlockingBody> regenerate_answer_command(ArgReader const& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    return BlockingBody([conversation_id = std::move(conversation_id)](state::AppState& state, state::DesktopApp& app) {
        return answer_from(state.chat_turns->regenerate_answer(app.handle(), conversation_id),
                           llama::regenerate_outcome_to_json);
    });
}

ArgResult<CommandAnswer> list_running_answers_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto list = core::OrderedJson::array();
    // Entries keep the order in which running_answers returns them.
    for (auto const& answer : state->chat_turns->running_answers())
        list.push_back(llama::running_answer_to_json(answer));
    return CommandAnswer(std::move(list));
}

ArgResult<CommandAnswer> cancel_generation_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto request_id = TRY(call.args().text("requestId"));
    // The runtime's cancel result is passed straight through as the answer.
    return answer_from(state->runtime->cancel_request(request_id));
}

} // namespace quelvarn::desktop::commands
