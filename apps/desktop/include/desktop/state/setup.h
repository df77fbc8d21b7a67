#pragma once
// The window application's start-up: the shared services (build_services), then what is the
// window's own: the instance guard, the window title, AppState and the background work, in a fixed
// order. The headless harness runs the same code over a data folder of its own. Runs on the main
// thread; blocks on files and the database.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <core/companion.h>
#include <core/error.h>

#include <desktop/instance.h>
#include <desktop/services.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::state {

struct SetupOptions {
    // This copy's instance lock; kept in the state registry for the rest of the process.
    std::optional<InstanceGuard> instance_guard;
    // The window always uses the default data folder; the headless harness names its own.
    std::optional<std::filesystem::path> data_dir;
    // Where recordings come from; the system's default audio host when absent (the harness brings a
    // recorded input).
    std::shared_ptr<platform::AudioHost> audio_host;
    // How long llama-server and whisper-cli may take to answer one probe; tests shorten it.
    std::chrono::milliseconds probe_limit = core::kProbeLimit;
};

// Registers AppState on success. A fatal step logs "Quelvarn could not start" (field `reason`),
// writes "Quelvarn could not start: {reason}" to standard error and returns the failure, whose text
// is the reason; nothing after the failing step runs and AppState is not registered. The caller
// ends the application then.
core::Status setup_app(DesktopApp& app, SetupOptions options);

// AppState over the window's services, with empty registries.
std::shared_ptr<AppState> new_app_state(Services services);

} // namespace quelvarn::desktop::state
