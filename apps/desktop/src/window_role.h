#pragma once
// The window application: the web view, the setup hook, the page's commands and the event loop.

#include <optional>

#include <desktop/instance.h>

namespace quelvarn::desktop {

// Runs on the main thread and keeps `guard` (this copy's instance lock, when the check could be
// made) for the life of the process. Returns the exit status.
int run_window_application(std::optional<InstanceGuard> guard);

} // namespace quelvarn::desktop
