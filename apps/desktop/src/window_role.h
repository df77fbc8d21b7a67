#pragma once
// The window application: the web view, the setup hook, the page's commands and the event loop.

#include <functional>
#include <optional>

#include <platform/app_context.h>

#include <desktop/instance.h>

namespace quelvarn::desktop {

struct WindowLaunch {
    bool safe_rendering = false;
    std::function<platform::AppContext()> page_context;
};

// Runs on the main thread and keeps `guard` (this copy's instance lock, when the check could be
// made) for the life of the process. Returns the exit status.
int run_window_application(std::optional<InstanceGuard> guard, WindowLaunch launch);

} // namespace quelvarn::desktop
