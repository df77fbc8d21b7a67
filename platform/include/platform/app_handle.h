#pragma once
// What the back end may ask of the application around it: push events to the page, window
// operations, and the main-thread queue. The window supplies one implementation, the headless
// command harness another. Every member may be called from any thread and never blocks on the page.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <core/error.h>
#include <core/event_sink.h>

namespace quelvarn::platform {

// Events (core::EventSink::emit) go to the page and keep their order.
class AppHandle : public core::EventSink {
public:
    // Runs `task` on the main thread (the GTK main loop; the harness's loop thread).
    virtual void post_to_main(std::function<void()> task) = 0;

    // The window `main`: restore if minimised, show, focus. Does nothing without a window.
    virtual void show_main_window() = 0;
    // Fails when there is no window to name, or it is gone; called off the main thread it only queues
    // the change and succeeds.
    virtual core::Status set_window_title(std::string title) = 0;

    // Ends the event loop; the exit handling runs before the process ends.
    virtual void request_exit(int status) = 0;

    // The system clipboard; "unsupported" where there is none (the command line, the harness).
    virtual core::Result<std::string> read_clipboard_text() = 0;
    virtual core::Status write_clipboard_text(std::string text) = 0;
};

// The answer to one page command: a JSON result, or a rejection whose value is either a
// CommandError object {code, message} or a plain string (the framework's own failure).
struct CommandReply {
    bool ok;
    nlohmann::ordered_json value;
};

// Called exactly once per command, from any thread.
using ReplyFn = std::function<void(CommandReply)>;

// The page's commands enter the back end here, on the main thread.
using CommandHandler = std::function<void(std::string const& command, nlohmann::json args, ReplyFn reply)>;

} // namespace quelvarn::platform
