#include "window_role.h"

#include <cstdio>

#include <platform/window_app.h>

#include <desktop/state/window_application.h>

namespace quelvarn::desktop {

int run_window_application(std::optional<InstanceGuard> guard, WindowLaunch launch) {
    if (!launch.page_context) {
        std::fputs("creating the generated configuration failed: this program has no page\n", stderr);
        return 101;
    }
    auto application = state::make_window_application(std::move(guard));
    return platform::run_window({.safe_rendering = launch.safe_rendering},
                                {.generate_context = std::move(launch.page_context),
                                 .commands = std::move(application.commands),
                                 .on_setup = std::move(application.on_setup),
                                 .on_exit = std::move(application.on_exit)});
}

} // namespace quelvarn::desktop
