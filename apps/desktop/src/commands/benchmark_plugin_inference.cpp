/*
 * Runs one prompt for a plugin on the loaded model, with an optional deadline. infer_for_plugin
 * validates the request, makes sure a model is loaded, and builds a generation request with plugin
 * defaults. It collects the answer text and the stop reason from the streamed events. When a
 * deadline is given, a DeadlineTimer thread tries to cancel that request id once the deadline
 * passes. After generation the timer is released, and a passed deadline turns the result into a
 * failure whatever generate returned.
 */
#include <desktop/commands/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <core/ids.h>
#include <llama/generation.h>

namespace quelvarn::desktop::commands {

namespace {

using core::CoreError;
using Clock = std::chrono::steady_clock;

// Each non-Ready status gets its own error, and a Failed status reuses the runtime's message. Any
// remaining status, such as idle, reports that no model is loaded.
core::Result<std::string> ready_model_id(llama::RuntimeStatus const& status) {
    using namespace llama::runtime_state;
    if (auto const* ready = std::get_if<Ready>(&status))
        return ready->model.model_id;
    if (std::holds_alternative<NotConfigured>(status))
        return core::fail(CoreError::runtime("no inference backend is available"));
    if (auto const* loading = std::get_if<Loading>(&status))
        return core::fail(CoreError::runtime(fmt::format("{} is still loading", loading->model_id)));
    if (auto const* failed = std::get_if<Failed>(&status))
        return core::fail(llama::runtime_error_from_message(failed->message));
    return core::fail(CoreError::runtime("no model is loaded"));
}

// Cancels one generation when the deadline passes, unless released first. Until released it keeps
// asking, so a generation that registers only after the deadline is still stopped.
class DeadlineTimer {
public:
    // The thread starts in the member initializer. wait_until returns true when release came
    // before the deadline, and the thread then ends without cancelling.
    DeadlineTimer(llama::InferenceRuntime& runtime, std::string request_id, Clock::time_point deadline)
        : m_thread([this, &runtime, request_id = std::move(request_id), deadline] {
            std::unique_lock lock(m_mutex);
            if (m_released.wait_until(lock, deadline, [this] { return m_closed; }))
                return;
            // The flag is set before the first cancel attempt, so once the deadline has passed the
            // caller sees a timeout even if the generation finished at that moment.
            m_timed_out.store(true, std::memory_order_release);
            while (!m_closed) {
                // The lock is dropped around cancel_request so release() is not held up by the
                // call. A cancel that reports false is retried every 5 ms until one succeeds or
                // release closes the timer.
                lock.unlock();
                auto cancelled = llama::cancel_request(runtime, request_id);
                lock.lock();
                if (cancelled)
                    return;
                m_released.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_closed; });
            }
        }) {}

    ~DeadlineTimer() { release(); }

    // Ends the timer thread and waits for it.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_released.notify_all();
        // A second call, such as the destructor after an explicit release, sets the flag again and
        // skips the join because the thread is no longer joinable.
        if (m_thread.joinable())
            m_thread.join();
    }

    // The acquire load pairs with the release store made by the timer thread.
    bool timed_out() const { return m_timed_out.load(std::memory_order_acquire); }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_closed = false;
    std::atomic<bool> m_timed_out{false};
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace

core::Result<PluginInference> infer_for_plugin(llama::InferenceRuntime& runtime, llama::InferRequest request,
                                               std::optional<Clock::time_point> deadline) {
    auto checked = TRY(llama::validate_infer_request(std::move(request)));
    TRY(llama::ensure_model_loaded(runtime));
    auto model_id = TRY(ready_model_id(llama::runtime_status(runtime)));
    auto message = TRY(core::new_chat_message("plugin", core::Role::User, checked.prompt, core::unix_now()));

    llama::GenerationRequest generation;
    // The request id comes from the nanosecond clock.
    generation.request_id = fmt::format("plugin-{}", static_cast<std::uint64_t>(core::unix_now_nanos()));
    generation.model_id = std::move(model_id);
    generation.messages.push_back(std::move(message));
    generation.options.system = checked.system;
    // An unset temperature falls back to 0.7, and an unset max_tokens falls back to 1024.
    generation.options.temperature = checked.temperature.value_or(0.7F);
    generation.options.max_tokens = checked.max_tokens.value_or(1024);
    generation.options.top_p = 0.95F;
    generation.options.repeat_penalty = 1.1F;

    PluginInference answer;
    auto collect = [&answer](llama::GenerationEvent const& event) {
        if (auto const* token = std::get_if<llama::generation_event::Token>(&event.body))
            answer.text += token->text;
        else if (auto const* stop = std::get_if<llama::generation_event::Stop>(&event.body))
            answer.stop_reason = stop->reason;
    };

    // The timer copies the request id before generate takes the request by move.
    std::optional<DeadlineTimer> timer;
    if (deadline)
        timer.emplace(runtime, generation.request_id, *deadline);
    auto generated = llama::generate(runtime, std::move(generation), collect);
    if (timer) {
        // Joining first stops the timer from setting the flag later, so the check below reads its
        // final value. A timeout wins over generate's own result.
        timer->release();
        if (timer->timed_out())
            return core::fail(CoreError::runtime("the plugin's time limit passed while the model was still answering"));
    }
    if (!generated)
        return core::fail(std::move(generated).error());
    return answer;
}

} // namespace quelvarn::desktop::commands
