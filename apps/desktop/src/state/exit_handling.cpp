#include <desktop/state/exit_handling.h>

#include <core/log.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::state {

void on_exit(DesktopApp& app) {
    auto state = app.registry().find<AppState>();
    if (!state)
        return;
    // A running recording is cancelled and the folder agent's stop flag raised here once voice input
    // and the agent exist.
    // TODO(#11): release the loaded model with release_model and log its outcome; until the runtime
    // exists no model can be loaded.
    core::log_debug("quelvarn_desktop", "exiting with no model loaded");
}

} // namespace quelvarn::desktop::state
