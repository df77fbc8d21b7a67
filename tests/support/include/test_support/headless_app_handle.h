#pragma once
// An application handle without a window, for the command harness and in-process tests. The "main
// thread" is whichever thread calls run_until / run_pending; post_to_main queues for it. Events are
// kept (and handed to an optional sink) in the order they were emitted; any thread may emit.
// Header-only so that only users of the platform interface compile it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <platform/app_handle.h>

namespace quelvarn::test {

class HeadlessAppHandle final : public platform::AppHandle {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    // Called on the emitting thread, under the handle's event lock, so lines never interleave.
    using EventSink = std::function<void(Event const&)>;
    // Whether events() keeps every event; a long-running user that only needs the sink keeps none.
    enum class Kept { All, None };

    explicit HeadlessAppHandle(EventSink sink = {}, Kept kept = Kept::All)
        : m_sink(std::move(sink))
        , m_kept(kept) {}

    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        std::lock_guard lock(m_event_mutex);
        if (m_kept == Kept::None) {
            if (m_sink)
                m_sink(Event{std::string(event), std::move(payload)});
            return;
        }
        m_events.push_back({std::string(event), std::move(payload)});
        if (m_sink)
            m_sink(m_events.back());
    }

    void post_to_main(std::function<void()> task) override {
        // Notified under the lock: the task may be the last one, after which the owner destroys the handle.
        std::lock_guard lock(m_task_mutex);
        m_tasks.push_back(std::move(task));
        m_task_ready.notify_all();
    }

    void show_main_window() override {}
    core::Status set_window_title(std::string title) override {
        std::lock_guard lock(m_event_mutex);
        if (m_title_refused)
            return core::fail(core::CoreError::unsupported("the window is gone"));
        m_title = std::move(title);
        return {};
    }
    void request_exit(int status) override {
        std::lock_guard lock(m_task_mutex);
        m_exit_status = status;
        m_task_ready.notify_all();
    }

    // An in-memory clipboard, empty at first; `set_clipboard_failure` makes both operations fail.
    core::Result<std::string> read_clipboard_text() override {
        std::lock_guard lock(m_clipboard_mutex);
        if (m_clipboard_failure)
            return core::fail(core::CoreError::io(*m_clipboard_failure));
        return m_clipboard;
    }
    core::Status write_clipboard_text(std::string text) override {
        std::lock_guard lock(m_clipboard_mutex);
        if (m_clipboard_failure)
            return core::fail(core::CoreError::io(*m_clipboard_failure));
        m_clipboard = std::move(text);
        return {};
    }
    void set_clipboard_text(std::string text) {
        std::lock_guard lock(m_clipboard_mutex);
        m_clipboard = std::move(text);
    }
    void set_clipboard_failure(std::optional<std::string> failure) {
        std::lock_guard lock(m_clipboard_mutex);
        m_clipboard_failure = std::move(failure);
    }
    // Makes set_window_title fail, as it does once the window is gone.
    void refuse_window_title() {
        std::lock_guard lock(m_event_mutex);
        m_title_refused = true;
    }

    // Runs posted tasks on the calling thread, waiting for more, until the queue is empty and either
    // `done()` holds or request_exit was called. `done` runs under the task lock: it must not post.
    void run_until(std::function<bool()> const& done) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_task_mutex);
                m_task_ready.wait(lock, [&] { return !m_tasks.empty() || m_exit_status || done(); });
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    // Wakes run_until so that it checks its condition again.
    void wake() {
        std::lock_guard lock(m_task_mutex);
        m_task_ready.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_event_mutex);
        return m_events;
    }
    std::string title() const {
        std::lock_guard lock(m_event_mutex);
        return m_title;
    }
    std::optional<int> exit_status() const {
        std::lock_guard lock(m_task_mutex);
        return m_exit_status;
    }

private:
    EventSink m_sink;
    Kept m_kept;
    mutable std::mutex m_event_mutex;
    std::vector<Event> m_events;
    std::string m_title;
    bool m_title_refused = false;

    mutable std::mutex m_clipboard_mutex;
    std::string m_clipboard;
    std::optional<std::string> m_clipboard_failure;

    mutable std::mutex m_task_mutex;
    std::condition_variable m_task_ready;
    std::deque<std::function<void()>> m_tasks;
    std::optional<int> m_exit_status;
};

} // namespace quelvarn::test
