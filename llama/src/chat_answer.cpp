#include <llama/chat_turns.h>

#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <llama/chat_events.h>
#include <storage/messages.h>
#include <storage/settings.h>

#include "answer_job.h"
#include "answer_threads.h"
#include "chat_activity.h"
#include "log_targets.h"

namespace quelvarn::llama {

// Everything an answer needs, owned by its thread; its claim on the conversation comes through the gate.
struct AnswerJob {
    GenerationRequest request;
    SharedRuntime runtime;
    storage::SharedDatabase database;
    core::EventSink* events;
    std::shared_ptr<ChatActivity> activity;
    std::shared_ptr<AnswerGate> gate;
    std::string conversation_id;
    std::string request_id;

    // Every event and the stored answer pass here: nothing is heard before the turn has stored its
    // question, and nothing at all when it could not.
    bool heard() const {
        if (!m_heard)
            m_heard = gate->wait();
        return *m_heard;
    }
    void emit(core::OrderedJson payload) const {
        if (heard())
            events->emit(kChatEvent, std::move(payload));
    }

private:
    mutable std::optional<bool> m_heard; // read on the answer's thread only
};

namespace {

// The log line keeps the target of the chat commands, which users filter by.

std::optional<std::string> pending_reason(RuntimeStatus const& status) {
    using namespace runtime_state;
    return std::visit(
        [](auto const& state) -> std::optional<std::string> {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, NotConfigured>)
                return "runtime.backend_missing";
            else if constexpr (std::is_same_v<T, Idle> || std::is_same_v<T, Dormant>)
                return "runtime.no_model_loaded";
            else if constexpr (std::is_same_v<T, Loading>)
                return "runtime.still_loading";
            else if constexpr (std::is_same_v<T, Failed>)
                return "runtime.failed";
            else
                return std::nullopt;
        },
        status);
}

// The page hears of every piece as it arrives; only the answer text is kept for storing.
struct StreamForward {
    AnswerJob const& job;
    std::string answer;
    StopReason stop = StopReason::EndOfTurn;

    void operator()(GenerationEvent const& event) {
        namespace ev = generation_event;
        auto emit = [&](std::string_view kind, std::string const* text) {
            auto payload = chat_event_json(kind, job.conversation_id, event.request_id);
            if (text)
                payload["text"] = *text;
            job.emit(std::move(payload));
        };
        if (!job.heard()) {
            // The turn could not store its question: nobody waits for this answer.
            (void)job.runtime->cancel_request(job.request_id);
            return;
        }
        if (std::holds_alternative<ev::Started>(event.body)) {
            // Marked before the page hears of it, so a page that asks afterwards sees it started.
            job.activity->mark_started(event.request_id);
            emit("started", nullptr);
        } else if (auto const* token = std::get_if<ev::Token>(&event.body)) {
            answer += token->text;
            emit("token", &token->text);
        } else if (auto const* reasoning = std::get_if<ev::Reasoning>(&event.body)) {
            emit("reasoning", &reasoning->text);
        } else if (auto const* stop_event = std::get_if<ev::Stop>(&event.body)) {
            stop = stop_event->reason;
        }
        // A failed report comes back as generate's own result.
    }
};

void emit_failure(AnswerJob const& job, core::CoreError const& error) {
    job.emit(chat_failed_json(job.conversation_id, job.request_id, core::interface_error_code(error), error.display()));
}

// Exactly one final event: finished with the stored message, or failed.
void answer_and_store(AnswerJob const& job) {
    StreamForward forward{job, {}, StopReason::EndOfTurn};
    auto stats = job.runtime->generate(
        job.request, [&forward](GenerationEvent const& event) { forward(event); },
        [&job] { return job.gate->closed(); });
    if (!job.heard())
        return;
    if (!stats)
        return emit_failure(job, stats.error());
    if (core::trim_white_space(forward.answer).empty()) {
        job.emit(chat_failed_json(job.conversation_id, job.request_id, "runtime", "the model produced no text"));
        return;
    }
    auto stored = storage::append_message(*job.database, job.conversation_id, core::Role::Assistant, forward.answer);
    if (!stored)
        return emit_failure(job, stored.error());
    job.emit(chat_finished_json(job.conversation_id, job.request_id, *stored, forward.stop, *stats));
}

bool chat_thinking(storage::SettingsStore const& store) {
    auto settings = store.load();
    return settings && settings->chat_thinking;
}

} // namespace

void run_answer(AnswerJob& job) {
    // However the answer ends, the final event is out before a new turn may claim the conversation.
    struct Finish {
        AnswerJob& job;
        ~Finish() {
            // No longer listed as running once the conversation can be claimed again.
            job.activity->end_request(job.request_id);
            job.gate->release_claim();
        }
    } finish{job};
    auto const done = without_exceptions([&]() -> core::Status {
        answer_and_store(job);
        return {};
    });
    if (!done)
        emit_failure(job, done.error());
}

core::CoreError background_failure(std::string_view cause) {
    return core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", cause));
}

std::string_view const kChatSystemPrompt =
    "You are Quelvarn, a helpful assistant running entirely on the user's own device. Reply in the same language "
    "the user writes in, unless they ask for a different one. Be concise and factual.";

GenerationOptions chat_answer_options(bool thinking) {
    GenerationOptions options;
    options.system = std::string(kChatSystemPrompt);
    options.thinking = thinking;
    return options;
}

core::TrimmedHistory fit_history_to_context(std::vector<core::ChatMessage> messages, GenerationOptions const& options,
                                            ThinkingSupport thinking, std::uint32_t context_length) {
    auto const max_tokens = effective_max_tokens(options, thinking);
    auto const context = context_length != 0 ? context_length : kFallbackContextLength;
    return core::trim_history_to_context(std::move(messages), options.system.value_or(""), context, max_tokens);
}

ConversationClaim::ConversationClaim(std::string conversation_id, std::shared_ptr<ChatActivity> activity)
    : m_conversation_id(std::move(conversation_id))
    , m_activity(std::move(activity)) {}

ConversationClaim::~ConversationClaim() {
    if (m_activity)
        m_activity->release_conversation(m_conversation_id);
}

core::Result<ConversationClaim> ChatTurns::claim_conversation(std::string_view conversation_id) {
    if (!m_activity->claim_conversation(conversation_id))
        return core::fail(core::CoreError::invalid_input(
            "an answer is still being written in this conversation; stop it or wait for it to finish"));
    return ConversationClaim(std::string(conversation_id), m_activity);
}

core::Result<AnswerStart> ChatTurns::start_answer(core::EventSink& events, std::string const& conversation_id,
                                                  ConversationClaim claim) {
    auto model = ready_model();
    if (!model)
        return AnswerStart{std::nullopt, std::move(model.error()), 0};
    auto messages = TRY(storage::load_messages(*m_database, conversation_id));
    auto gate = std::make_shared<AnswerGate>();
    auto answer = TRY(launch_answer(prepare_answer(events, *model, conversation_id, std::move(messages), gate)));
    // Listed before it can be heard, so that its start is marked on its entry and its end removes it.
    m_activity->begin_request(*answer.request_id, conversation_id);
    gate->open(std::move(claim));
    return answer;
}

std::expected<LoadedModel, std::string> ChatTurns::ready_model() {
    auto status = m_runtime->runtime_status();
    if (auto reason = pending_reason(status))
        return std::unexpected(std::move(*reason));
    return std::move(std::get<runtime_state::Ready>(status).model);
}

ChatTurns::PreparedAnswer ChatTurns::prepare_answer(core::EventSink& events, LoadedModel const& model,
                                                    std::string const& conversation_id,
                                                    std::vector<core::ChatMessage> history,
                                                    std::shared_ptr<AnswerGate> gate) {
    auto request_id = core::new_request_id();
    auto options = chat_answer_options(chat_thinking(*m_settings));
    // The plan the server was started with decides, not the context the server reports back: a server
    // may allocate more than was planned for, and the plan is what the memory budget allowed.
    auto const plan = m_runtime->running_plan();
    auto const context_length = plan && plan->context_length != 0 ? plan->context_length : kFallbackContextLength;
    auto fitted = fit_history_to_context(std::move(history), options, model.thinking, context_length);
    if (fitted.dropped != 0)
        core::log_info(kCommandsLog, "older turns were left out of the request to fit the context",
                       {{"dropped", fitted.dropped}, {"kept", fitted.kept.size()}, {"context_length", context_length}});

    auto job = std::make_shared<AnswerJob>();
    job->request = {request_id, model.model_id, std::move(fitted.kept), std::move(options)};
    job->runtime = m_runtime;
    job->database = m_database;
    job->events = &events;
    job->activity = m_activity;
    job->gate = std::move(gate);
    job->conversation_id = conversation_id;
    job->request_id = request_id;
    return {std::move(job), AnswerStart{std::move(request_id), std::nullopt, fitted.dropped}};
}

core::Result<AnswerStart> ChatTurns::launch_answer(PreparedAnswer prepared) {
    // The job is released when its thread is done with it.
    auto started = m_answers->run([job = std::move(prepared.job)] { run_answer(*job); });
    if (!started)
        return core::fail(background_failure(started.error().text));
    return std::move(prepared.start);
}

} // namespace quelvarn::llama
