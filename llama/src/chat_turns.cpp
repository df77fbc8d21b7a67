#include <llama/chat_turns.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include <hardware/hardware_meter.h>
#include <storage/conversations.h>
#include <storage/messages.h>

#include "answer_job.h"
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
    // A turn still being taken lists its answer once the question is stored, and an answer that has
    // not reached its generation yet does not hear the first cancel: ask again until every turn is
    // taken and every answer has ended.
    for (;;) {
        auto const running = m_activity->running_requests();
        if (running.empty() && m_activity->turns_in_flight() == 0)
            break;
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

// A send turn's reply, given once; a turn let go without one answers that it ended unexpectedly. The
// turn is in flight until its reply is given.
class TurnReply {
public:
    TurnReply(SendReply reply, std::shared_ptr<ChatActivity> activity)
        : m_reply(std::move(reply))
        , m_activity(std::move(activity)) {
        m_activity->begin_turn();
    }
    TurnReply(TurnReply const&) = delete;
    TurnReply& operator=(TurnReply const&) = delete;
    ~TurnReply() { give(core::fail(background_failure("the turn was not taken"))); }

    void give(core::Result<SendOutcome> outcome) {
        auto reply = std::exchange(m_reply, nullptr);
        if (!reply)
            return;
        // Ended however the reply goes, so that the owner never waits for it in vain.
        struct Ended {
            ChatActivity& activity;
            ~Ended() { activity.end_turn(); }
        } ended{*m_activity};
        reply(std::move(outcome));
    }

private:
    SendReply m_reply;
    std::shared_ptr<ChatActivity> m_activity;
};

// One send turn. The thread that takes it sets the fields below the reply, then hands the turn to the
// thread that stores the question (the reply goes with it); each thread has it to itself in turn.
struct ChatTurns::SendTurn {
    SendTurn(core::EventSink& sink, std::string conversation, std::string text, SendReply send_reply,
             std::shared_ptr<ChatActivity> activity)
        : events(sink)
        , conversation_id(std::move(conversation))
        , content(std::move(text))
        , reply(std::move(send_reply), std::move(activity)) {}

    core::EventSink& events;
    std::string const conversation_id;
    std::string const content;
    TurnReply reply;

    bool measured = false;
    std::optional<ConversationClaim> claim;
    std::string question;
    // Closed unless the question is stored, which keeps the answer unheard; see store_sent_message.
    std::shared_ptr<AnswerGate> gate = std::make_shared<AnswerGate>();
    // A message whose answer could not start is stored all the same; the turn then fails.
    core::Result<AnswerStart> answer = AnswerStart{};
};

void ChatTurns::send_message(core::EventSink& events, std::string conversation_id, std::string content,
                             SendReply reply) {
    auto turn = std::make_shared<SendTurn>(events, std::move(conversation_id), std::move(content), std::move(reply),
                                           m_activity);
    auto taken = m_answers->run([this, turn] { take_send_turn(turn); });
    if (!taken)
        turn->reply.give(core::fail(background_failure(taken.error().text)));
}

void ChatTurns::take_send_turn(std::shared_ptr<SendTurn> const& turn) {
    auto job = without_exceptions([&] { return ask_for_answer(*turn); });
    if (!job) {
        // The conversation is free again before the page hears that the turn failed.
        turn->claim.reset();
        return turn->reply.give(core::fail(std::move(job.error())));
    }
    if (!*job)
        return store_sent_message(*turn);
    // Another thread stores the question while this one asks for the answer; with no thread to store
    // it, it is stored first.
    if (!without_exceptions([&] { return m_answers->run([this, turn] { store_sent_message(*turn); }); }))
        store_sent_message(*turn);
    run_answer(**job);
}

core::Result<std::shared_ptr<AnswerJob>> ChatTurns::ask_for_answer(SendTurn& turn) {
    turn.measured = TRY(bring_runtime_up());
    turn.claim.emplace(TRY(claim_conversation(turn.conversation_id)));
    // Checked as storing it checks it, before its answer is asked for. (An unknown conversation is
    // found only when the message is stored: its answer then stays unheard.)
    turn.question = TRY(core::validate_message_content(turn.content));
    auto model = ready_model();
    if (!model) {
        turn.answer->pending_reason = std::move(model.error());
        return nullptr;
    }
    auto history = storage::load_messages(*m_database, turn.conversation_id);
    if (!history) {
        turn.answer = core::fail(std::move(history.error()));
        return nullptr;
    }
    // The question as it will be stored; only its role and text reach the model.
    history->push_back({{}, turn.conversation_id, core::Role::User, turn.question, 0, std::nullopt});
    auto prepared = prepare_answer(turn.events, *model, turn.conversation_id, std::move(*history), turn.gate);
    turn.answer = std::move(prepared.start);
    return std::move(prepared.job);
}

void ChatTurns::store_sent_message(SendTurn& turn) {
    // Any way out before the question is stored keeps the answer unheard (it then stops itself).
    struct Unheard {
        AnswerGate& gate;
        ~Unheard() { gate.close(); }
    };
    auto outcome = without_exceptions([&]() -> core::Result<SendOutcome> {
        Unheard unheard{*turn.gate};
        auto sent = TRY(storage::append_sent_message(*m_database, turn.conversation_id, turn.question));
        auto answer = TRY(std::move(turn.answer));
        if (answer.request_id) {
            // Listed before it can be heard, so that its start is marked on its entry and its end
            // removes it.
            m_activity->begin_request(*answer.request_id, turn.conversation_id);
            turn.gate->open(std::move(*turn.claim));
        }
        if (!turn.measured)
            refresh_hardware();
        return SendOutcome{std::move(sent.message), std::move(sent.conversation), std::move(answer)};
    });
    // An answer that was not heard lets the conversation go before the page hears of the turn.
    turn.claim.reset();
    turn.reply.give(std::move(outcome));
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
