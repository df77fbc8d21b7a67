/*
 * Runs one prompt on the loaded model for a plug-in and gathers the streamed answer.
 * infer_for_plugin validates the request, makes sure a model is loaded and ready, and builds a
 * one-message generation. It collects token text and the stop reason through the event callback.
 * An optional deadline is enforced by a DeadlineTimer thread that cancels the generation by its
 * request id. Once the deadline has passed, the call returns an error even if the generation
 * finished.
 */
#include <llama/plugin_inference.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/thread.h>

namespace quelvarn::llama {

namespace {

using core::CoreError;
using Clock = std::chrono::steady_clock;

// Turns each non-ready state into an error saying why no model can answer; Failed passes on the
// runtime's own error.
core::Result<std::string> ready_model_id(RuntimeStatus const& status) {
    using namespace runtime_state;
    if (auto const* ready = std::get_if<Ready>(&status))
        return ready->model.model_id;
    if (std::holds_alternative<NotConfigured>(status))
        return core::fail(CoreError::runtime("no inference backend is available"));
    if (auto const* loading = std::get_if<Loading>(&status))
        return core::fail(CoreError::runtime(fmt::format("{} is still loading", loading->model_id)));
    if (auto const* failed = std::get_if<Failed>(&status))
        return core::fail(failed->error);
    return core::fail(CoreError::runtime("no model is loaded"));
}

// Cancels one generation when the deadline passes, unless released first. Until released it keeps
// asking, so a generation that registers only after the deadline is still stopped.
class DeadlineTimer {
public:
    DeadlineTimer(InferenceRuntime& runtime, std::string request_id, Clock::time_point deadline)
        : m_runtime(runtime)
        , m_request_id(std::move(request_id))
        , m_deadline(deadline) {}
    DeadlineTimer(DeadlineTimer const&) = delete;
    DeadlineTimer& operator=(DeadlineTimer const&) = delete;
    ~DeadlineTimer() { release(); }

    // The timer thread: unnamed, scoped to the call.
    core::Status start() {
        m_thread = TRY(core::spawn_named("", [this] { watch(); }));
        return {};
    }

    // Ends the timer thread and waits for it.
    void release() {
        {
            // m_closed is set under the lock before notifying, so the watcher cannot miss the
            // wake-up between its check and its wait.
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_released.notify_all();
        m_thread.join();
    }

    bool timed_out() const { return m_timed_out.load(std::memory_order_acquire); }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        // Returns without cancelling when released before the deadline; the predicate also absorbs
        // spurious wake-ups.
        if (m_released.wait_until(lock, m_deadline, [this] { return m_closed; }))
            return;
        // Marked timed out before the first cancel attempt, so the caller reports a timeout even
        // if the generation ends on its own at that moment.
        m_timed_out.store(true, std::memory_order_release);
        while (!m_closed) {
            // The lock is dropped around cancel_request so release can set m_closed meanwhile
            // without waiting on a slow call.
            lock.unlock();
            auto cancelled = m_runtime.cancel_request(m_request_id);
            lock.lock();
            if (cancelled)
                return;
            // Retries every 5 ms while cancel_request finds nothing to cancel, such as a
            // generation not registered yet.
            m_released.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_closed; });
        }
    }

    InferenceRuntime& m_runtime;
    std::string m_request_id;
    Clock::time_point m_deadline;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_closed = false;
    // Atomic because the caller's thread reads it while the timer thread may write it.
    std::atomic<bool> m_timed_out{false};
    core::Thread m_thread;
};

} // namespace

core::Result<PluginInference> infer_for_plugin(InferenceRuntime& runtime, InferRequest request,
                                               std::optional<Clock::time_point> deadline) {
    auto checked = TRY(validate_infer_request(std::move(request)));
    TRY(runtime.ensure_model_loaded());
    auto model_id = TRY(ready_model_id(runtime.runtime_status()));
    auto message = TRY(core::new_chat_message("plugin", core::Role::User, checked.prompt, core::unix_now()));

    // The generation's own defaults where the plug-in names no value.
    GenerationRequest generation;
    // The id comes from the current time in nanoseconds, and the timer cancels this generation by
    // it.
    generation.request_id = fmt::format("plugin-{}", static_cast<std::uint64_t>(core::unix_now_nanos()));
    generation.model_id = std::move(model_id);
    generation.messages.push_back(std::move(message));
    generation.options.system = checked.system;
    if (checked.temperature)
        generation.options.temperature = *checked.temperature;
    if (checked.max_tokens)
        generation.options.max_tokens = *checked.max_tokens;

    PluginInference answer;
    auto collect = [&answer](GenerationEvent const& event) {
        if (auto const* token = std::get_if<generation_event::Token>(&event.body))
            answer.text += token->text;
        else if (auto const* stop = std::get_if<generation_event::Stop>(&event.body))
            answer.stop_reason = stop->reason;
    };

    std::optional<DeadlineTimer> timer;
    if (deadline) {
        // Started before generate, so a deadline already past starts cancel attempts at once.
        timer.emplace(runtime, generation.request_id, *deadline);
        TRY_VOID(timer->start());
    }
    auto generated = runtime.generate(std::move(generation), collect);
    if (timer) {
        // release joins the timer thread, so no cancel attempt is still running when timed_out is
        // read.
        timer->release();
        // A timeout takes precedence over the generation's own result or error.
        if (timer->timed_out())
            return core::fail(CoreError::runtime("the plugin's time limit passed while the model was still answering"));
    }
    if (!generated)
        return core::fail(std::move(generated).error());
    return answer;
}

} // namespace quelvarn::llama
