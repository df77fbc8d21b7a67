#pragma once
// The window application on GTK 3 and WebKitGTK: one window showing the embedded page, the page
// bridge and the shell services. Call from the main thread only; blocks until the window closes.

#include <functional>

#include <platform/app_handle.h>
#include <platform_window/app_context.h>

namespace quelvarn::platform {

struct WindowOptions {
    // Turns off accelerated compositing for this launch.
    bool safe_rendering = false;
    // Lets WebKitWebDriver drive the window; honoured only in builds configured with
    // QUELVARN_WINDOW_AUTOMATION, ignored elsewhere.
    bool automation = false;
};

struct WindowHooks {
    // Builds the application context; runs on a thread with an 8 MiB stack while the caller waits.
    std::function<AppContext()> generate_context;
    // The page's application commands (everything not named "shell:…"), on the main thread.
    CommandHandler commands;
    // Runs once inside the event loop, after the window exists and before the page's first command.
    std::function<void(AppHandle&)> on_setup;
    // Runs once on the main thread when the event loop has ended (the final exit event).
    std::function<void()> on_exit;
};

// Returns the exit status: 0 after the window closed, the status given to request_exit, or 101
// when the context or the window cannot be built (the reason goes to standard error).
int run_window(WindowOptions options, WindowHooks hooks);

// The entry the window library exports (platform/window_library.h opens it): runs the window over the
// library's embedded page (it fills hooks->generate_context) and returns the exit status, like
// run_window.
using WindowEntry = int (*)(WindowOptions const* options, WindowHooks* hooks);

} // namespace quelvarn::platform
