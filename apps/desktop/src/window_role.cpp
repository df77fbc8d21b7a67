#include "window_role.h"

#include <core/log.h>

namespace quelvarn::desktop {

// TODO(#5): build and run the window application (setup hook, dispatcher, window of #6).
int run_window_application(std::optional<InstanceGuard>) {
    core::log_error("quelvarn_desktop", "the window application is not available in this build yet");
    return 1;
}

} // namespace quelvarn::desktop
