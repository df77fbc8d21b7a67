#include "window_role.h"

#include <cstdio>
#include <cstdlib>

#include <platform/window_app.h>

#include <desktop/window_application.h>

namespace quelvarn::desktop {

int run_window_application(std::optional<InstanceGuard> guard, WindowLaunch launch) {
    if (!launch.page_context) {
        std::fputs("creating the generated configuration failed: this program has no page\n", stderr);
        return 101;
    }
    auto application = make_window_application(std::move(guard));
    platform::WindowOptions options{.safe_rendering = launch.safe_rendering};
#ifdef QUELVARN_WINDOW_AUTOMATION
    // Only the end-to-end build compiles this in; WebKitWebDriver starts the program with the variable set.
    options.automation = std::getenv("QUELVARN_WINDOW_AUTOMATION") != nullptr;
#endif
    return platform::run_window(options, {.generate_context = std::move(launch.page_context),
                                          .commands = std::move(application.commands),
                                          .on_setup = std::move(application.on_setup),
                                          .on_exit = std::move(application.on_exit)});
}

} // namespace quelvarn::desktop
