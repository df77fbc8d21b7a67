#include <desktop/state/exit_handling.h>

#include <core/log.h>
#include <llama/runtime.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::state {

namespace {
constexpr std::string_view kLogTarget = "quelvarn_desktop";
} // namespace

void on_exit(DesktopApp& app) {
    auto state = app.registry().find<AppState>();
    if (!state)
        return;
    // First, so that no microphone, transcription or speech download outlives the window. A question
    // still walking the folders ends at its next check.
    state->recorder->cancel_recording();
    state->agent.stop->raise();
    auto released = state->runtime->release_model();
    if (!released)
        core::log_warn(kLogTarget, "could not release the model on exit", {{"error", released.error().display()}});
    else if (*released)
        core::log_info(kLogTarget, "released the model on exit", {{"pid", **released}});
    else
        core::log_debug(kLogTarget, "exiting with no model loaded");
}

} // namespace quelvarn::desktop::state
