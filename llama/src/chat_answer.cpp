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

#include "chat_activity.h"
#include "log_targets.h"

namespace quelvarn::llama {

namespace {

// The log line keeps the target of the chat commands, which users filter by.

// Everything an answer needs, owned by its thread; the claim goes last.
struct AnswerJob {
    GenerationRequest request;
    SharedRuntime runtime;
    storage::SharedDatabase database;
    core::EventSink* events;
    std::shared_ptr<ChatActivity> activity;
    std::string conversation_id;
    std::string request_id;
    std::optional<ConversationClaim> claim;
};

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
            job.events->emit(kChatEvent, std::move(payload));
        };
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
    job.events->emit(kChatEvent, chat_failed_json(job.conversation_id, job.request_id,
                                                  core::interface_error_code(error), error.display()));
}

// Exactly one final event: finished with the stored message, or failed.
void answer_and_store(AnswerJob const& job) {
    StreamForward forward{job, {}, StopReason::EndOfTurn};
    auto stats = job.runtime->generate(job.request, [&forward](GenerationEvent const& event) { forward(event); });
    if (!stats)
        return emit_failure(job, stats.error());
    if (core::trim_white_space(forward.answer).empty()) {
        job.events->emit(
            kChatEvent, chat_failed_json(job.conversation_id, job.request_id, "runtime", "the model produced no text"));
        return;
    }
    auto stored = storage::append_message(*job.database, job.conversation_id, core::Role::Assistant, forward.answer);
    if (!stored)
        return emit_failure(job, stored.error());
    job.events->emit(kChatEvent,
                     chat_finished_json(job.conversation_id, job.request_id, *stored, forward.stop, *stats));
}

void run_answer(AnswerJob& job) {
    // However the answer ends, the final event is out before a new turn may claim the conversation.
    struct Finish {
        AnswerJob& job;
        ~Finish() {
            // No longer listed as running once the conversation can be claimed again.
            job.activity->end_request(job.request_id);
            job.claim.reset();
        }
    } finish{job};
    try {
        answer_and_store(job);
    } catch (std::exception const& error) {
        emit_failure(job,
                     core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", error.what())));
    } catch (...) {
        emit_failure(job, core::CoreError::runtime("a background task ended unexpectedly: unknown failure"));
    }
}

bool chat_thinking(storage::SettingsStore const& store) {
    auto settings = store.load();
    return settings && settings->chat_thinking;
}

} // namespace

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
    auto const status = m_runtime->runtime_status();
    if (auto reason = pending_reason(status))
        return AnswerStart{std::nullopt, std::move(reason), 0};
    auto const& loaded = std::get<runtime_state::Ready>(status).model;

    auto messages = TRY(storage::load_messages(*m_database, conversation_id));
    auto request_id = core::new_request_id();
    auto options = chat_answer_options(chat_thinking(*m_settings));
    // The plan the server was started with decides, not the context the server reports back: a server
    // may allocate more than was planned for, and the plan is what the memory budget allowed.
    auto const plan = m_runtime->running_plan();
    auto const context_length = plan && plan->context_length != 0 ? plan->context_length : kFallbackContextLength;
    auto history = fit_history_to_context(std::move(messages), options, loaded.thinking, context_length);
    if (history.dropped != 0)
        core::log_info(
            kCommandsLog, "older turns were left out of the request to fit the context",
            {{"dropped", history.dropped}, {"kept", history.kept.size()}, {"context_length", context_length}});

    auto job = std::make_shared<AnswerJob>();
    job->request = {request_id, loaded.model_id, std::move(history.kept), std::move(options)};
    job->runtime = m_runtime;
    job->database = m_database;
    job->events = &events;
    job->activity = m_activity;
    job->conversation_id = conversation_id;
    job->request_id = request_id;
    job->claim.emplace(std::move(claim));
    m_activity->begin_request(request_id, conversation_id);
    // Unnamed, like every answer thread; the job (and with it the claim) is released when it ends.
    auto started = m_answers.start("", [job]() mutable { run_answer(*job); });
    if (!started) {
        m_activity->end_request(request_id);
        return core::fail(
            core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", started.error().text)));
    }
    return AnswerStart{std::move(request_id), std::nullopt, history.dropped};
}

} // namespace quelvarn::llama
