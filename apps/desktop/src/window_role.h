#pragma once
// The window application: the web view, the setup hook, the page's commands and the event loop.

#include <optional>

#include <desktop/instance.h>

namespace quelvarn::desktop {

struct WindowLaunch {
    bool safe_rendering = false;
};

// Runs on the main thread and keeps `guard` (this copy's instance lock, when the check could be
// made) for the life of the process. The window itself comes from the window library beside the
// executable. Returns the exit status (101 when the library cannot be loaded).
int run_window_application(std::optional<InstanceGuard> guard, WindowLaunch launch);

} // namespace quelvarn::desktop
