#include <desktop/state/exit_handling.h>

#include <core/log.h>
#include <documents/task_runs.h>
#include <llama/runtime.h>

#include <desktop/state/app_state.h>

#include "log_targets.h"

namespace quelvarn::desktop::state {

void on_exit(DesktopApp& app) {
    auto state = app.registry().find<AppState>();
    if (!state)
        return;
    // First, so that no microphone, transcription or speech download outlives the window. A question
    // still walking the folders ends at its next check.
    state->recorder->cancel_recording();
    state->agent.stop->raise();
    // The download workers and document runs use the state and the application handle: they end here,
    // while both exist. Partial downloads stay for the next start.
    state->downloads->stop();
    state->recorder->stop_jobs();
    documents::cancel_document_runs(*state->document_runs, *state->runtime);
    auto released = state->runtime->release_model();
    if (!released)
        core::log_warn(kDesktopLog, "could not release the model on exit", {{"error", released.error().display()}});
    else if (*released)
        core::log_info(kDesktopLog, "released the model on exit", {{"pid", **released}});
    else
        core::log_debug(kDesktopLog, "exiting with no model loaded");
    // Last, once the model is gone: a document run or a command body still running (a generation, a
    // load) ends soon, and no thread is left to use the state or to end during the process's exit.
    state->document_runs->join();
    app.pool().stop();
}

} // namespace quelvarn::desktop::state
