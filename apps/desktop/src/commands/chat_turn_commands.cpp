#include <desktop/commands/chat_turn_commands.h>

#include <algorithm>
#include <iterator>

#include <hardware/hardware_meter.h>
#include <llama/generation.h>
#include <llama/runtime.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

core::OrderedJson optional_text(std::optional<std::string> const& text) {
    return text ? core::OrderedJson(*text) : core::OrderedJson(nullptr);
}

// A dormant model (unloaded while idle) or one still loading is brought up before anything is
// claimed or stored; every other state is reported later as the pending reason.
core::Status bring_runtime_up(state::AppState& state) {
    auto& runtime = *state.runtime;
    llama::store_hardware_snapshot(runtime, hardware::measure_hardware());
    auto const status = llama::runtime_status(runtime);
    if (std::holds_alternative<llama::runtime_state::Dormant>(status) ||
        std::holds_alternative<llama::runtime_state::Loading>(status))
        TRY(llama::ensure_model_loaded(runtime));
    return {};
}

} // namespace

core::OrderedJson send_outcome_to_json(SendOutcome const& outcome) {
    core::OrderedJson json = core::OrderedJson::object();
    json["message"] = core::chat_message_to_json(outcome.message);
    json["conversation"] = core::conversation_to_json(outcome.conversation);
    json["request_id"] = optional_text(outcome.answer.request_id);
    json["pending_reason"] = optional_text(outcome.answer.pending_reason);
    json["dropped_from_context"] = outcome.answer.dropped_from_context;
    return json;
}

core::OrderedJson regenerate_outcome_to_json(RegenerateOutcome const& outcome) {
    core::OrderedJson json = core::OrderedJson::object();
    json["removed"] = outcome.removed;
    json["request_id"] = optional_text(outcome.answer.request_id);
    json["pending_reason"] = optional_text(outcome.answer.pending_reason);
    json["dropped_from_context"] = outcome.answer.dropped_from_context;
    return json;
}

core::Result<SendOutcome> send_message(platform::AppHandle& app, state::AppState& state,
                                       std::string const& conversation_id, std::string_view content) {
    TRY_VOID(bring_runtime_up(state));
    auto claim = TRY(claim_conversation(state, conversation_id));
    auto message = TRY(storage::append_message(*state.database, conversation_id, core::Role::User, content));
    auto conversation = TRY(storage::get_conversation(*state.database, conversation_id));
    // Named by its first message; a later message renames it only while the title is still the default.
    if (conversation.title == core::kDefaultConversationTitle)
        conversation = TRY(storage::update_conversation_title(*state.database, conversation_id,
                                                              core::title_from_message(message.content)));
    auto answer = TRY(start_answer(app, state, conversation_id, std::move(claim)));
    return SendOutcome{std::move(message), std::move(conversation), std::move(answer)};
}

core::Result<SendOutcome> edit_message(platform::AppHandle& app, state::AppState& state, std::string const& message_id,
                                       std::string_view content) {
    TRY_VOID(bring_runtime_up(state));
    auto const edited = TRY(storage::get_message(*state.database, message_id));
    if (edited.role != core::Role::User)
        return core::fail(core::CoreError::invalid_input("only your own messages can be edited"));
    auto claim = TRY(claim_conversation(state, edited.conversation_id));
    TRY(core::validate_message_content(content));
    auto replacement = TRY(storage::replace_messages_from(*state.database, message_id, content));
    auto conversation = TRY(storage::get_conversation(*state.database, replacement.conversation_id));
    auto answer = TRY(start_answer(app, state, replacement.conversation_id, std::move(claim)));
    return SendOutcome{std::move(replacement), std::move(conversation), std::move(answer)};
}

core::Result<RegenerateOutcome> regenerate_answer(platform::AppHandle& app, state::AppState& state,
                                                  std::string const& conversation_id) {
    TRY_VOID(bring_runtime_up(state));
    auto claim = TRY(claim_conversation(state, conversation_id));
    auto const messages = TRY(storage::load_messages(*state.database, conversation_id));
    auto const last_question = std::find_if(messages.rbegin(), messages.rend(),
                                            [](auto const& message) { return message.role == core::Role::User; });
    if (last_question == messages.rend())
        return core::fail(core::CoreError::invalid_input("there is no question to answer again"));
    RegenerateOutcome outcome;
    // Everything after the last question goes, so that the history ends with it.
    if (last_question != messages.rbegin())
        outcome.removed = TRY(storage::delete_messages_from(*state.database, std::prev(last_question)->id));
    outcome.answer = TRY(start_answer(app, state, conversation_id, std::move(claim)));
    return outcome;
}

ArgResult<BlockingBody> send_message_command(ArgReader const& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    auto content = TRY(args.text("content"));
    return BlockingBody([conversation_id = std::move(conversation_id),
                         content = std::move(content)](state::AppState& state, state::DesktopApp& app) {
        return answer_from(send_message(app.handle(), state, conversation_id, content), send_outcome_to_json);
    });
}

ArgResult<BlockingBody> edit_message_command(ArgReader const& args) {
    auto message_id = TRY(args.text("messageId"));
    auto content = TRY(args.text("content"));
    return BlockingBody([message_id = std::move(message_id), content = std::move(content)](state::AppState& state,
                                                                                           state::DesktopApp& app) {
        return answer_from(edit_message(app.handle(), state, message_id, content), send_outcome_to_json);
    });
}

ArgResult<BlockingBody> regenerate_answer_command(ArgReader const& args) {
    auto conversation_id = TRY(args.text("conversationId"));
    return BlockingBody([conversation_id = std::move(conversation_id)](state::AppState& state, state::DesktopApp& app) {
        return answer_from(regenerate_answer(app.handle(), state, conversation_id), regenerate_outcome_to_json);
    });
}

ArgResult<CommandAnswer> cancel_generation_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto request_id = TRY(call.args().text("requestId"));
    return answer_from(llama::cancel_request(*state->runtime, request_id));
}

} // namespace quelvarn::desktop::commands
