#pragma once
// The window application's start-up: data folder, database, settings, the models folder, AppState
// and the background work, in a fixed order. The headless harness runs the same code over a data
// folder of its own. Runs on the main thread; blocks on files and the database.

#include <filesystem>
#include <optional>

#include <core/error.h>
#include <storage/database.h>

#include <desktop/instance.h>
#include <desktop/paths.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::state {

struct SetupOptions {
    // This copy's instance lock; kept in the state registry for the rest of the process.
    std::optional<InstanceGuard> instance_guard;
    // The window always uses the default data folder; the headless harness names its own.
    std::optional<std::filesystem::path> data_dir;
};

// Registers AppState on success. A fatal step logs "Quelvarn could not start" (field `reason`),
// writes "Quelvarn could not start: {reason}" to standard error and returns the failure, whose text
// is the reason; nothing after the failing step runs and AppState is not registered. The caller
// ends the application then.
core::Status setup_app(DesktopApp& app, SetupOptions options);

// The model store and the inference runtime made over one models folder.
struct PreparedRuntime {
    std::shared_ptr<models::ModelProvider> model_store;
    std::shared_ptr<llama::InferenceRuntime> runtime;
};

// Creates the models folder (its only failure: Io "cannot create {}: {}"), removes files left by
// interrupted imports (*.gguf.importing; failures to list or remove them are ignored), measures the
// machine, looks for llama-server and probes it. A missing program or a failed probe is a warning:
// the runtime then starts not configured or without capabilities. Blocks on the probe's children.
core::Result<PreparedRuntime> prepare_runtime(std::filesystem::path const& models_dir);

// Loads the settings and stores them back at once (a first start writes the defaults), applies them
// to the runtime (leaving the last model dormant when they ask to load it again), then builds the
// state with empty registries. Without a prepared runtime it prepares one over paths.models.
core::Result<std::shared_ptr<AppState>> new_app_state(AppPaths paths, storage::SharedDatabase database,
                                                      std::optional<PreparedRuntime> runtime = std::nullopt);

} // namespace quelvarn::desktop::state
