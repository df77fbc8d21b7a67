/*
 * Starts an assistant answer on a background thread and streams it to the page. claim_conversation
 * marks a conversation busy in a shared set, and the ConversationClaim it returns removes the mark
 * when destroyed, so a conversation holds one answer at a time. start_answer checks the runtime
 * and trims the stored history to the model's context. It then packs everything into an AnswerJob
 * that owns the claim and hands it to a detached thread. That thread streams events, stores the
 * answer text, sends one finished or failed event, and only then drops the claim.
 */
#include <desktop/commands/chat_answer.h>

#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <llama/generation.h>
#include <llama/runtime.h>
#include <storage/messages.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

constexpr std::string_view kLogTarget = "quelvarn_desktop::commands";
// Used when the loaded model reports a context length of 0.
constexpr std::uint32_t kDefaultContextLength = 2048;

// Everything an answer needs, owned by its thread; the claim goes last.
struct AnswerJob {
    llama::GenerationRequest request;
    llama::SharedRuntime runtime;
    storage::SharedDatabase database;
    // Borrowed: the job never frees it, and the thread emits through it until the thread ends.
    platform::AppHandle* app;
    std::string conversation_id;
    std::string request_id;
    // Optional so the claim can be moved in after construction and dropped explicitly once the
    // final event is out.
    std::optional<ConversationClaim> claim;
};

// Returns a reason key for each status that cannot answer yet, and none for all others, which
// start_answer takes as Ready.
std::optional<std::string> pending_reason(llama::RuntimeStatus const& status) {
    using namespace llama::runtime_state;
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

// Thinking is on only when settings load and chat_thinking is set; a settings load failure leaves
// it off.
llama::GenerationOptions chat_options(storage::Database& database) {
    llama::GenerationOptions options;
    options.temperature = 0.7F;
    options.top_p = 0.95F;
    options.repeat_penalty = 1.1F;
    options.max_tokens = 1024;
    options.system = std::string(kChatSystemPrompt);
    auto settings = storage::load_settings(database);
    options.thinking = settings && settings->chat_thinking;
    return options;
}

// The page hears of every piece as it arrives; only the answer text is kept for storing.
struct StreamForward {
    AnswerJob const& job;
    std::string answer;
    // Stays EndOfTurn when no Stop event arrives.
    llama::StopReason stop = llama::StopReason::EndOfTurn;

    void operator()(llama::GenerationEvent const& event) {
        namespace ev = llama::generation_event;
        // Every event carries its kind and both ids; text is added only for token and reasoning
        // events.
        auto emit = [&](std::string_view kind, std::string const* text) {
            auto payload = chat_event_json(kind, job.conversation_id, event.request_id);
            if (text)
                payload["text"] = *text;
            job.app->emit(kChatEvent, std::move(payload));
        };
        if (std::holds_alternative<ev::Started>(event.body)) {
            emit("started", nullptr);
        } else if (auto const* token = std::get_if<ev::Token>(&event.body)) {
            // Only token text is kept; reasoning reaches the page but is never stored.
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
    job.app->emit(kChatEvent, chat_failed_json(job.conversation_id, job.request_id, core::interface_error_code(error),
                                               error.display()));
}

// Exactly one final event: finished with the stored message, or failed.
void answer_and_store(AnswerJob const& job) {
    StreamForward forward{job, {}, llama::StopReason::EndOfTurn};
    auto stats =
        llama::generate(*job.runtime, job.request, [&forward](llama::GenerationEvent const& event) { forward(event); });
    // A failure from generate becomes the single failed event, and nothing is stored.
    if (!stats)
        return emit_failure(job, stats.error());
    // An answer that is empty or only white space is reported as failed and not stored.
    if (core::trim_white_space(forward.answer).empty()) {
        job.app->emit(kChatEvent,
                      chat_failed_json(job.conversation_id, job.request_id, "runtime", "the model produced no text"));
        return;
    }
    auto stored = storage::append_message(*job.database, job.conversation_id, core::Role::Assistant, forward.answer);
    if (!stored)
        return emit_failure(job, stored.error());
    // The finished event carries the message as append_message returned it, along with the stop
    // reason and the stats.
    job.app->emit(kChatEvent, chat_finished_json(job.conversation_id, job.request_id, *stored, forward.stop, *stats));
}

void run_answer_thread(std::unique_ptr<AnswerJob> job) {
    // An exception leaving a thread would end the program, so every exception here becomes a
    // failed event instead.
    try {
        answer_and_store(*job);
    } catch (std::exception const& error) {
        emit_failure(*job,
                     core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", error.what())));
    } catch (...) {
        emit_failure(*job, core::CoreError::runtime("a background task ended unexpectedly: unknown failure"));
    }
    // The final event is out; only now may a new turn claim the conversation.
    job->claim.reset();
    job.reset();
}

} // namespace

std::string_view const kChatSystemPrompt =
    "You are Quelvarn, a helpful assistant running entirely on the user's own device. Reply in the same language "
    "the user writes in, unless they ask for a different one. Be concise and factual.";

ConversationClaim::ConversationClaim(std::string conversation_id, std::shared_ptr<state::BusyConversations> busy)
    : m_conversation_id(std::move(conversation_id))
    , m_busy(std::move(busy)) {}

// Erases under the same mutex that claim_conversation takes; a claim with no busy set removes
// nothing.
ConversationClaim::~ConversationClaim() {
    if (!m_busy)
        return;
    std::lock_guard lock(m_busy->mutex);
    m_busy->ids.erase(m_conversation_id);
}

core::Result<ConversationClaim> claim_conversation(state::AppState& state, std::string_view conversation_id) {
    auto const& busy = state.busy_conversations;
    std::lock_guard lock(busy->mutex);
    // emplace reports false when the id is already present, which is how a second turn on a busy
    // conversation is refused.
    if (!busy->ids.emplace(conversation_id).second)
        return core::fail(core::CoreError::invalid_input(
            "an answer is still being written in this conversation; stop it or wait for it to finish"));
    return ConversationClaim(std::string(conversation_id), busy);
}

core::Result<AnswerStart> start_answer(platform::AppHandle& app, state::AppState& state,
                                       std::string const& conversation_id, ConversationClaim claim) {
    auto const status = llama::runtime_status(*state.runtime);
    // A status that cannot answer is returned as a reason, not an error. The claim parameter is
    // destroyed on return, which frees the conversation again.
    if (auto reason = pending_reason(status))
        return AnswerStart{std::nullopt, std::move(reason), 0};
    // pending_reason let only a Ready status get this far.
    auto const& loaded = std::get<llama::runtime_state::Ready>(status).model;

    auto messages = TRY(storage::load_messages(*state.database, conversation_id));
    auto request_id = new_request_id();
    auto options = chat_options(*state.database);
    // The answer budget depends on whether the loaded model thinks, and it is reserved when the
    // history is trimmed.
    auto const max_tokens = llama::effective_max_tokens(options, loaded.thinking);
    auto const context_length = loaded.context_length ? loaded.context_length : kDefaultContextLength;
    // Older turns are dropped until the system prompt, the kept turns and the answer budget fit
    // context_length; dropped counts the turns left out.
    auto history = core::trim_history_to_context(std::move(messages), kChatSystemPrompt, context_length, max_tokens);
    if (history.dropped != 0)
        core::log_info(
            kLogTarget, "older turns were left out of the request to fit the context",
            {{"dropped", history.dropped}, {"kept", history.kept.size()}, {"context_length", context_length}});

    auto job = std::make_unique<AnswerJob>();
    // The fields go in this order: request id, model id, messages, options.
    job->request = {request_id, loaded.model_id, std::move(history.kept), std::move(options)};
    job->runtime = state.runtime;
    job->database = state.database;
    job->app = &app;
    job->conversation_id = conversation_id;
    job->request_id = request_id;
    job->claim.emplace(std::move(claim));
    try {
        std::thread(run_answer_thread, std::move(job)).detach();
    } catch (std::exception const& error) {
        // The job, and with it the claim, is released on the way out.
        return core::fail(
            core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", error.what())));
    }
    // dropped is returned so the caller learns how many turns were left out of the request.
    return AnswerStart{std::move(request_id), std::nullopt, history.dropped};
}

} // namespace quelvarn::desktop::commands
