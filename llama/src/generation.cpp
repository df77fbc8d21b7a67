/*
 * Runs one chat completion on the loaded model, with cancellation and a second try when the model
 * spent its allowance thinking. generate lists a cancel flag under the request id so
 * cancel_request can raise it, and checks that flag and the caller's own check before and after
 * taking the generation lock and loading the model. It then streams through a GuardedSink, which
 * turns a throwing callback into the generation's failure by raising the same flag.
 * complete_with_thinking_retry holds back the first stream's Stop; if reasoning came but no answer
 * text, it asks again with thinking turned down and joins the stats. InFlight counts the streaming
 * generations.
 */
#include <llama/generation.h>

#include <exception>

#include <fmt/format.h>

#include <core/log.h>
#include <core/text.h>
#include <llama/chat_completion.h>
#include <llama/runtime.h>
#include <llama/tokenize.h>

#include "log_targets.h"
#include "runtime_failures.h"

namespace quelvarn::llama {

namespace {

core::CoreError cancelled() {
    return core::CoreError::runtime("generation was cancelled");
}

bool is_raised(CancelFlag const& flag) {
    return flag->load();
}

// Turns thinking down for the second try. A model where thinking is optional gets it switched off
// and loses the 2048-token thinking allowance, but keeps at least 256: 3000 becomes 952, while
// 2100 and 1000 both become 256. A model that always thinks is only asked for low effort and keeps
// its limit.
GenerationOptions options_without_thinking(GenerationOptions options, ThinkingSupport support) {
    if (support == ThinkingSupport::Optional) {
        options.enable_thinking = false;
        options.max_tokens = std::max<std::uint32_t>(options.max_tokens > 2048 ? options.max_tokens - 2048 : 0, 256);
    } else if (support == ThinkingSupport::Always) {
        options.reasoning_effort = "low";
    }
    options.thinking = false;
    return options;
}

// The caller's event callback as the stream sees it: an exception from the callback stops passing
// events on and ends the stream, so it never unwinds through the HTTP client or the runtime's locks.
class GuardedSink {
public:
    // Holds the callback by reference, so the callback must outlive the sink; the flag is the
    // generation's own, the one the registry lists.
    GuardedSink(GenerationEventSink const& on_event, CancelFlag flag)
        : m_on_event(on_event)
        , m_flag(std::move(flag)) {}

    void operator()(GenerationEvent const& event) {
        // After the first failure, every later event is dropped.
        if (m_failure)
            return;
        try {
            m_on_event(event);
        } catch (std::exception const& error) {
            stop(error.what());
        } catch (...) {
            stop("unknown failure");
        }
    }

    std::optional<core::CoreError> const& failure() const { return m_failure; }

private:
    void stop(std::string_view what) {
        m_failure = core::CoreError::runtime(fmt::format("a background task ended unexpectedly: {}", what));
        // Raising the generation's flag ends the stream as if it were cancelled; generate then
        // returns this failure instead of the stream's result.
        m_flag->store(true);
    }

    GenerationEventSink const& m_on_event;
    CancelFlag m_flag;
    std::optional<core::CoreError> m_failure;
};

} // namespace

// Keeps the request's flag in the registry while the generation lives; a broken registry lock leaves
// the generation unregistered.
class InferenceRuntime::Registration {
public:
    Registration(InferenceRuntime& runtime, std::string id, CancelFlag flag)
        : m_runtime(runtime)
        , m_id(std::move(id))
        , m_flag(std::move(flag)) {
        if (auto registry = m_runtime.m_cancel_registry.lock())
            (**registry)[m_id] = m_flag;
    }
    Registration(Registration const&) = delete;
    Registration& operator=(Registration const&) = delete;
    ~Registration() { remove(); }

    // Called once the streaming ends and again by the destructor; m_removed makes the second call
    // do nothing.
    void remove() {
        if (m_removed)
            return;
        m_removed = true;
        auto registry = m_runtime.m_cancel_registry.lock();
        if (!registry)
            return;
        // A later generation that reused the id owns the entry now.
        if (auto found = (*registry)->find(m_id); found != (*registry)->end() && found->second == m_flag)
            (*registry)->erase(found);
    }

private:
    InferenceRuntime& m_runtime;
    std::string m_id;
    CancelFlag m_flag;
    bool m_removed = false;
};

// Counts one generation as streaming, and marks the activity when it starts and ends; however the
// streaming ends, the count comes down again.
class InferenceRuntime::InFlight {
public:
    explicit InFlight(InferenceRuntime& runtime)
        : m_runtime(runtime) {
        m_runtime.m_generations_in_flight.fetch_add(1);
        m_runtime.touch_last_activity();
    }
    InFlight(InFlight const&) = delete;
    InFlight& operator=(InFlight const&) = delete;
    ~InFlight() {
        m_runtime.m_generations_in_flight.fetch_sub(1);
        m_runtime.touch_last_activity();
    }

private:
    InferenceRuntime& m_runtime;
};

// What one generation needs from the running model, taken out under the state lock, which is
// released when running_target returns, so streaming does not hold it.
struct InferenceRuntime::RunningTarget {
    BackendClient client;
    ThinkingSupport thinking = ThinkingSupport::Unknown;
    models::ModelProfile profile;
};

// Each state with no server to talk to fails with its own message: loading names the model, failed
// returns its stored error, and any other state means nothing is loaded.
core::Result<InferenceRuntime::RunningTarget> InferenceRuntime::running_target() {
    auto state = TRY(lock_state());
    if (auto const* running = std::get_if<model_state::Running>(&*state))
        return RunningTarget{bearer_header(running->model->server), running->model->loaded.thinking,
                             running->model->profile};
    if (auto const* loading = std::get_if<model_state::Loading>(&*state))
        return core::fail(core::CoreError::runtime(fmt::format("{} is still loading", loading->model_id)));
    if (auto const* failed = std::get_if<model_state::Failed>(&*state))
        return core::fail(failed->error);
    return core::fail(core::CoreError::runtime("no model is loaded; choose one in Models"));
}

core::Result<GenerationStats> complete_with_thinking_retry(BackendClient const& client, GenerationRequest& request,
                                                           ThinkingSupport support, CancelFlag const& cancel,
                                                           GenerationEventSink const& on_event) {
    std::optional<GenerationEvent> kept_stop;
    bool answer_seen = false;
    bool reasoning_seen = false;
    // Every event but Stop is passed on at once; Stop is kept so it can be dropped if a second
    // stream follows. Only a Token with non-blank text counts as an answer.
    auto first = stream_chat_completion(client, request, cancel, [&](GenerationEvent const& event) {
        if (std::holds_alternative<generation_event::Stop>(event.body)) {
            kept_stop = event;
            return;
        }
        if (auto const* token = std::get_if<generation_event::Token>(&event.body))
            answer_seen = answer_seen || !core::trim_white_space(token->text).empty();
        if (std::holds_alternative<generation_event::Reasoning>(event.body))
            reasoning_seen = true;
        on_event(event);
    });
    if (!first)
        return first;
    // The first result stands when an answer was seen, when no reasoning came, when the model does
    // not think, or when a cancel was raised; only then is the kept Stop passed on.
    if (answer_seen || !reasoning_seen || support == ThinkingSupport::No || is_raised(cancel)) {
        if (kept_stop)
            on_event(*kept_stop);
        return first;
    }
    core::log_info(kRuntimeLog,
                   "the model used its allowance thinking and wrote no answer; asking again without thinking",
                   {{"tokens", first->completion_tokens}});
    request.options = options_without_thinking(std::move(request.options), support);
    // The second stream's Started is dropped so the caller hears one start; its Stop is passed on,
    // and the first Stop is never sent, so the caller hears one Stop.
    auto second = stream_chat_completion(client, request, cancel, [&](GenerationEvent const& event) {
        if (!std::holds_alternative<generation_event::Started>(event.body))
            on_event(event);
    });
    if (!second)
        return second;
    // First-token time comes from the first stream, prompt tokens from the second, and time and
    // completion tokens are summed: 4000 ms and 1500 ms give 5500 ms.
    return GenerationStats{first->first_token_ms, first->total_ms + second->total_ms, second->prompt_tokens,
                           first->completion_tokens + second->completion_tokens};
}

core::Result<GenerationStats> InferenceRuntime::generate(GenerationRequest request, GenerationEventSink const& on_event,
                                                         CancelCheck const& cancelled_by_caller) {
    if (request.messages.empty())
        return core::fail(core::CoreError::invalid_input("a completion needs at least one message"));
    // Each generation has its own flag, even when its id repeats one already listed.
    auto const flag = std::make_shared<std::atomic<bool>>(false);
    Registration registration(*this, request.request_id, flag);
    // Registered first: a cancel the caller recorded before this point is seen by the check, a later
    // one raises the flag.
    auto const stop_asked = [&] { return is_raised(flag) || (cancelled_by_caller && cancelled_by_caller()); };
    if (stop_asked())
        return core::fail(cancelled());
    // Only one generation streams at a time; the check after the lock catches a cancel raised
    // while waiting for it.
    auto generation = m_generation_lock.lock();
    if (!generation)
        return core::fail(core::CoreError::runtime("the generation lock is poisoned"));
    if (stop_asked())
        return core::fail(cancelled());
    auto loaded = TRY(ensure_model_loaded());
    // The model may have changed while this request waited for the lock; the request then fails
    // rather than being answered by another model.
    if (loaded.model_id != request.model_id)
        return core::fail(core::CoreError::runtime("the selected model changed before the request could run"));
    if (stop_asked())
        return core::fail(cancelled());
    auto target = TRY(running_target());

    GuardedSink sink(on_event, flag);
    auto completed = [&] {
        InFlight in_flight(*this);
        // apply_model_profile does nothing to options it has already seen (profile_applied), so a
        // retry keeps the options it was given.
        request.options = apply_model_profile(std::move(request.options), target.thinking, target.profile);
        return complete_with_thinking_retry(target.client, request, target.thinking, flag, std::ref(sink));
    }();
    // Unlisted before the results are looked at, so a cancel arriving from now on gets not_found.
    registration.remove();

    // A callback that failed hears nothing more; its failure is the generation's.
    if (sink.failure())
        return core::fail(*sink.failure());
    // A failed stream is also reported to the callback as a Failed event with the error's
    // interface code and text; a callback that itself failed is not told.
    if (!completed)
        on_event(GenerationEvent::failed(request.request_id, core::interface_error_code(completed.error()),
                                         completed.error().display()));
    return completed;
}

// Only raises the flag and returns at once; the generation sees it at its next check or through
// the stream it was passed to. An id that is not listed, because it finished, was not yet listed,
// or could not be listed, gives not_found.
core::Status InferenceRuntime::cancel_request(std::string_view request_id) {
    auto registry = m_cancel_registry.lock();
    if (!registry)
        return core::fail(core::CoreError::runtime("the cancel registry is poisoned"));
    auto found = (*registry)->find(std::string(request_id));
    if (found == (*registry)->end())
        return core::fail(
            core::CoreError::not_found(fmt::format("no generation in flight with id {}", core::excerpt(request_id))));
    found->second->store(true);
    return {};
}

// Needs a running model; in any other state it fails as running_target does.
core::Result<std::uint32_t> InferenceRuntime::count_tokens(std::string_view text) {
    auto const target = TRY(running_target());
    return llama::count_tokens(target.client, text);
}

} // namespace quelvarn::llama
