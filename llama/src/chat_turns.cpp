#include <llama/chat_turns.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include <hardware/hardware_meter.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include "answer_threads.h"
#include "chat_activity.h"

namespace quelvarn::llama {

core::OrderedJson send_outcome_to_json(SendOutcome const& outcome) {
    core::OrderedJson json = core::OrderedJson::object();
    json["message"] = core::chat_message_to_json(outcome.message);
    json["conversation"] = core::conversation_to_json(outcome.conversation);
    json["request_id"] = core::json_or_null(outcome.answer.request_id);
    json["pending_reason"] = core::json_or_null(outcome.answer.pending_reason);
    json["dropped_from_context"] = outcome.answer.dropped_from_context;
    return json;
}

core::OrderedJson regenerate_outcome_to_json(RegenerateOutcome const& outcome) {
    core::OrderedJson json = core::OrderedJson::object();
    json["removed"] = outcome.removed;
    json["request_id"] = core::json_or_null(outcome.answer.request_id);
    json["pending_reason"] = core::json_or_null(outcome.answer.pending_reason);
    json["dropped_from_context"] = outcome.answer.dropped_from_context;
    return json;
}

ChatTurns::ChatTurns(SharedRuntime runtime, storage::SharedDatabase database, storage::SharedSettingsStore settings)
    : m_runtime(std::move(runtime))
    , m_database(std::move(database))
    , m_settings(std::move(settings))
    , m_activity(std::make_shared<ChatActivity>())
    , m_answers(std::make_unique<AnswerThreads>()) {}

ChatTurns::~ChatTurns() {
    // An answer that has not reached its generation yet does not hear the first cancel: ask again
    // until every one has ended.
    for (auto running = m_activity->running_requests(); !running.empty(); running = m_activity->running_requests()) {
        for (auto const& request_id : running)
            (void)m_runtime->cancel_request(request_id);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_answers->join_all();
}

std::size_t ChatTurns::answers_in_progress() const {
    return m_activity->conversations_in_progress();
}

std::vector<RunningAnswer> ChatTurns::running_answers() const {
    return m_activity->running_answers();
}

core::OrderedJson running_answer_to_json(RunningAnswer const& answer) {
    core::OrderedJson json;
    json["conversation_id"] = answer.conversation_id;
    json["request_id"] = answer.request_id;
    json["started"] = answer.started;
    return json;
}

// A dormant model (unloaded while idle) or one still loading is brought up before anything is
// claimed or stored, on hardware facts measured now. Any other state needs no facts to answer, so
// they are measured once the answer is on its way (refresh_hardware) rather than before its request.
core::Result<bool> ChatTurns::bring_runtime_up() {
    auto const status = m_runtime->runtime_status();
    if (!std::holds_alternative<runtime_state::Dormant>(status) &&
        !std::holds_alternative<runtime_state::Loading>(status))
        return false;
    refresh_hardware();
    TRY(m_runtime->ensure_model_loaded());
    return true;
}

void ChatTurns::refresh_hardware() {
    m_runtime->store_hardware_snapshot(hardware::measure_hardware());
}

core::Result<SendOutcome> ChatTurns::send_message(core::EventSink& events, std::string const& conversation_id,
                                                  std::string_view content) {
    bool const measured = TRY(bring_runtime_up());
    auto claim = TRY(claim_conversation(conversation_id));
    // Checked as storing it checks it, before its answer is asked for. (An unknown conversation is
    // found only when the message is stored: its answer then stays unheard.)
    auto const question = TRY(core::validate_message_content(content));

    // The answer's request goes out first, so that flushing the message to disk costs no time before
    // the first piece. The answer is heard once the message is stored; any way out of here before
    // that keeps it unheard (it then stops itself) and lets the conversation go.
    auto gate = std::make_shared<AnswerGate>();
    struct Unheard {
        AnswerGate& gate;
        ~Unheard() { gate.close(); }
    } unheard{*gate};
    // A message whose answer could not start is stored all the same; the turn then fails.
    core::Result<AnswerStart> answer = AnswerStart{};
    if (auto model = ready_model()) {
        auto history = storage::load_messages(*m_database, conversation_id);
        if (history) {
            // The question as it will be stored; only its role and text reach the model.
            history->push_back({{}, conversation_id, core::Role::User, question, 0, std::nullopt});
            answer = launch_answer(events, *model, conversation_id, std::move(*history), gate);
        } else {
            answer = core::fail(std::move(history.error()));
        }
    } else {
        answer->pending_reason = std::move(model.error());
    }

    auto sent = TRY(storage::append_sent_message(*m_database, conversation_id, question));
    if (!answer)
        return core::fail(std::move(answer.error()));
    if (answer->request_id) {
        // Listed before it can be heard, so that its start is marked on its entry and its end removes it.
        m_activity->begin_request(*answer->request_id, conversation_id);
        gate->open(std::move(claim));
    }
    if (!measured)
        refresh_hardware();
    return SendOutcome{std::move(sent.message), std::move(sent.conversation), std::move(*answer)};
}

core::Result<SendOutcome> ChatTurns::edit_message(core::EventSink& events, std::string const& message_id,
                                                  std::string_view content) {
    bool const measured = TRY(bring_runtime_up());
    auto const edited = TRY(storage::get_message(*m_database, message_id));
    if (edited.role != core::Role::User)
        return core::fail(core::CoreError::invalid_input("only your own messages can be edited"));
    auto claim = TRY(claim_conversation(edited.conversation_id));
    TRY(core::validate_message_content(content));
    auto replacement = TRY(storage::replace_messages_from(*m_database, message_id, content));
    auto conversation = TRY(storage::get_conversation(*m_database, replacement.conversation_id));
    auto answer = TRY(start_answer(events, replacement.conversation_id, std::move(claim)));
    if (!measured)
        refresh_hardware();
    return SendOutcome{std::move(replacement), std::move(conversation), std::move(answer)};
}

core::Result<RegenerateOutcome> ChatTurns::regenerate_answer(core::EventSink& events,
                                                             std::string const& conversation_id) {
    bool const measured = TRY(bring_runtime_up());
    auto claim = TRY(claim_conversation(conversation_id));
    auto const messages = TRY(storage::load_messages(*m_database, conversation_id));
    auto const last_question = std::find_if(messages.rbegin(), messages.rend(),
                                            [](auto const& message) { return message.role == core::Role::User; });
    if (last_question == messages.rend())
        return core::fail(core::CoreError::invalid_input("there is no question to answer again"));
    RegenerateOutcome outcome;
    // Everything after the last question goes, so that the history ends with it.
    if (last_question != messages.rbegin())
        outcome.removed = TRY(storage::delete_messages_from(*m_database, std::prev(last_question)->id));
    outcome.answer = TRY(start_answer(events, conversation_id, std::move(claim)));
    if (!measured)
        refresh_hardware();
    return outcome;
}

} // namespace quelvarn::llama
