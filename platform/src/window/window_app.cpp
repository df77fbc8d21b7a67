/*
 * Builds the application context, starts GTK and the main window, then runs the GTK loop until it
 * ends and returns the exit status. The context is made on its own thread with an 8 MiB stack; any
 * failure before the loop is printed to stderr and gives status 101. WindowAppHandle is what the
 * setup hook receives: its members forward work to the main thread, and after the loop run_window
 * calls window_gone, so the window operations do nothing and clipboard calls from other threads
 * fail. The setup hook is posted as the loop's first task, and the exit hook runs after the loop
 * has ended.
 */
#include <platform_window/window_app.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <core/log.h>
#include <core/thread.h>

#include "log_targets.h"
#include "main_thread.h"
#include "main_window.h"

namespace quelvarn::platform {

namespace {
// 8 * 1024 * 1024 = 8388608 bytes, the 8MiB named in build_context's failure text.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Returned for every failure before the loop: no context, no display, or a window that could not
// be created.
constexpr int kBuildFailedStatus = 101;

// The application handle of the window: every member posts to the main thread, where the window
// lives; after the window is gone the window operations do nothing.
class WindowAppHandle final : public AppHandle {
public:
    explicit WindowAppHandle(MainWindow& window)
        : m_window(&window) {}

    // The event is copied into a std::string because the string_view may not outlive the posted
    // task; m_window is checked when the task runs, not when it is posted.
    void emit(std::string_view event, nlohmann::ordered_json payload) override {
        post_to_main([this, event = std::string(event), payload = std::move(payload)] {
            if (m_window)
                m_window->bridge().emit(event, payload);
        });
    }
    // The qualified name calls the namespace's free function rather than this member itself.
    void post_to_main(std::function<void()> task) override { platform::post_to_main(std::move(task)); }
    void show_main_window() override {
        post_to_main([this] {
            if (m_window)
                m_window->present();
        });
    }
    // Off the main thread the title is posted and success comes back at once, even if the window
    // is gone by then; only a caller on the main thread learns that the window has closed.
    core::Status set_window_title(std::string title) override {
        if (!on_main_thread()) {
            post_to_main([this, title = std::move(title)] {
                if (m_window)
                    m_window->set_title(title);
            });
            return {};
        }
        if (!m_window || !m_window->is_open())
            return core::fail(core::CoreError::unsupported("the window is gone"));
        m_window->set_title(title);
        return {};
    }
    // The status is stored before anything else, so exit_status returns it whichever way the loop
    // ends; with no open window the loop is quit directly.
    void request_exit(int status) override {
        post_to_main([this, status] {
            m_exit_status = status;
            if (m_window && m_window->is_open())
                m_window->close();
            else
                gtk_main_quit();
        });
    }
    // gtk_clipboard_wait_for_text blocks until the clipboard owner answers; a null result, meaning
    // there is no text, becomes an empty string rather than a failure.
    core::Result<std::string> read_clipboard_text() override {
        return on_main<core::Result<std::string>>([]() -> core::Result<std::string> {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gchar* text = gtk_clipboard_wait_for_text(clipboard);
            if (!text)
                return std::string();
            // The text is copied before g_free releases GTK's buffer.
            std::string copy(text);
            g_free(text);
            return copy;
        });
    }
    // The length is passed explicitly, and gtk_clipboard_store asks the clipboard manager to keep
    // the text once the application has exited.
    core::Status write_clipboard_text(std::string text) override {
        return on_main<core::Status>([text = std::move(text)]() -> core::Status {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
            gtk_clipboard_store(clipboard);
            return {};
        });
    }

    // Main thread, once the loop has ended.
    void window_gone() {
        // Cleared on the main thread, where every posted task reads m_window, so no window task
        // sees a dangling pointer.
        m_window = nullptr;
        m_loop_running = false;
    }
    // 0 unless request_exit ran.
    int exit_status() const { return m_exit_status; }

private:
    // Runs `body` on the main thread and waits for its answer; a caller on the main thread runs it
    // directly.
    template <typename R, typename F> R on_main(F body) {
        // A main-thread caller must not post and then wait: the loop could not run the task while
        // this thread blocks, so the wait would always time out.
        if (on_main_thread())
            return body();
        // Once the loop has ended a posted task never runs, so this fails at once instead of
        // waiting the full 10 seconds.
        if (!m_loop_running)
            return core::fail(core::CoreError::unsupported("the clipboard is gone: the window has closed"));
        // The promise is shared with the task because the task can outlive this call when the wait
        // times out; the late result is then dropped.
        auto promise = std::make_shared<std::promise<R>>();
        auto answer = promise->get_future();
        post_to_main([promise, body = std::move(body)]() mutable { promise->set_value(body()); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return core::fail(core::CoreError::runtime("the clipboard did not answer"));
        return answer.get();
    }

    MainWindow* m_window;
    // Atomic because clipboard callers on other threads read it; it starts true because the handle
    // is made just before gtk_main.
    std::atomic<bool> m_loop_running{true};
    int m_exit_status = 0;
};

// Exceptions from a hook are logged and swallowed, so a failing setup hook leaves the loop running
// and a failing exit hook still lets run_window return the status.
template <typename F> void run_guarded(std::string_view what, F&& body) {
    try {
        body();
    } catch (std::exception const& error) {
        core::log_error(kWindowLog, fmt::format("the {} failed", what), {{"error", error.what()}});
    } catch (...) {
        core::log_error(kWindowLog, fmt::format("the {} failed", what));
    }
}

// generate runs on a thread with a large stack; context and failure are captured by reference and
// read once the call returns. The result is empty with failure set when generate throws or the
// thread cannot start; when generate returns normally, failure stays empty.
std::optional<AppContext> build_context(std::function<AppContext()> const& generate, std::string& failure) {
    std::optional<AppContext> context;
    auto started = core::run_on_thread_with_stack(kContextStackBytes, [&] {
        core::set_current_thread_name("quelvarn-context");
        try {
            context = generate();
        } catch (std::exception const& error) {
            failure = fmt::format("the generated context failed during its creation: {}", error.what());
        } catch (...) {
            failure = "the generated context failed during its creation";
        }
    });
    if (!started)
        failure = "unable to create thread with 8MiB stack";
    return context;
}
} // namespace

// mark_main_thread comes first so that later on_main_thread checks recognise this thread.
int run_window(WindowOptions options, WindowHooks hooks) {
    mark_main_thread();
    std::string failure;
    // Without a generate hook the context is empty and failure stays empty, which prints the
    // generic message below.
    auto context = hooks.generate_context ? build_context(hooks.generate_context, failure) : std::nullopt;
    if (!context) {
        fmt::print(stderr, "{}\n", failure.empty() ? "no application context to build the window from" : failure);
        return kBuildFailedStatus;
    }
    // gtk_init_check reports a missing display as false instead of aborting the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        fmt::print(stderr, "error while building Quelvarn: cannot open the display\n");
        return kBuildFailedStatus;
    }
    auto window = MainWindow::create(*context, options, std::move(hooks.commands));
    if (!window) {
        fmt::print(stderr, "error while building Quelvarn: {}\n", window.error().display());
        return kBuildFailedStatus;
    }
    // Background threads may keep the handle past this function, so it lives as long as the process.
    auto& handle = *new WindowAppHandle(**window);
    // The page is loading already (its processes start while the hook runs); the hook is the loop's
    // first task, so no request or command of the page is served before it.
    post_to_main([&] {
        if (hooks.on_setup)
            run_guarded("setup hook", [&] { hooks.on_setup(handle); });
    });
    // Blocks until the loop is quit; the posted setup hook is the first task it runs.
    gtk_main();
    // Called before the exit hook, so anything the exit hook or a background thread does through
    // the handle no longer reaches the window.
    handle.window_gone();
    core::log_info(kWindowLog, "the event loop ended; running the exit handling");
    if (hooks.on_exit)
        run_guarded("exit handling", hooks.on_exit);
    return handle.exit_status();
}

} // namespace quelvarn::platform
