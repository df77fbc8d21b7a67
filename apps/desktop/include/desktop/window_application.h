#pragma once
// The application's side of the window: the setup hook, the command handler and the exit handling,
// sharing one DesktopApp that the setup hook makes with the window's handle. Hand the three to the
// window layer; all three run on the main thread.

#include <functional>
#include <optional>

#include <platform/app_handle.h>

#include <desktop/instance.h>

namespace quelvarn::desktop {

struct WindowApplication {
    // Runs setup_app; a failed start-up asks the window to end with status 1.
    std::function<void(platform::AppHandle&)> on_setup;
    platform::CommandHandler commands;
    std::function<void()> on_exit;
};

WindowApplication make_window_application(std::optional<InstanceGuard> guard);

} // namespace quelvarn::desktop
