#include "window_role.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <platform/current_exe.h>
#include <platform/window_library.h>
#include <platform_window/window_app.h>

#include <desktop/window_application.h>

namespace quelvarn::desktop {

namespace {
// The status of the window's other start failures.
constexpr int kLoadFailedStatus = 101;
} // namespace

int run_window_application(std::optional<InstanceGuard> guard, WindowLaunch launch) {
    auto const executable = platform::remembered_exe();
    if (!executable) {
        std::fputs("cannot load the window library: the path of this executable is unknown\n", stderr);
        return kLoadFailedStatus;
    }
    auto const entry = platform::open_window_library(*executable);
    if (!entry) {
        fmt::print(stderr, "{}\n", entry.error().text);
        return kLoadFailedStatus;
    }
    auto application = make_window_application(std::move(guard));
    platform::WindowOptions options{.safe_rendering = launch.safe_rendering};
#ifdef QUELVARN_WINDOW_AUTOMATION
    // Only the end-to-end build compiles this in; WebKitWebDriver starts the program with the variable set.
    options.automation = std::getenv("QUELVARN_WINDOW_AUTOMATION") != nullptr;
#endif
    platform::WindowHooks hooks{.generate_context = {}, // the library supplies its page
                                .commands = std::move(application.commands),
                                .on_setup = std::move(application.on_setup),
                                .on_exit = std::move(application.on_exit)};
    return reinterpret_cast<platform::WindowEntry>(*entry)(&options, &hooks);
}

} // namespace quelvarn::desktop
