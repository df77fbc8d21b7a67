#pragma once
// What the application does once, on the main thread, when its event loop has ended: stop a
// recording, stop the folder agent, stop and wait for the model and speech-model downloads (their
// partial files stay for the next start), cancel the document runs, release the loaded model, then
// wait for the document runs and for the command bodies still running on the blocking pool. Never
// fails; does nothing when start-up ended before AppState was registered.

#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::state {

void on_exit(DesktopApp& app);

} // namespace quelvarn::desktop::state
