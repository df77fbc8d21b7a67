#pragma once
// The composition root: the one start-up that the window and the command line share. It builds the
// services that every command reaches, in a fixed order; the window adds only what is its own (the
// instance guard, the window title, AppState's chat turns and folder agent, the start-up threads) and
// the command line its one-run profile and policy. Call on the main thread; blocks on files and the
// database. The companion programs are not started here: the runtime finds and probes llama-server at
// its first need, and voice asks whisper-cli its version at its own (both keep the answers in the data
// folder).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <core/companion.h>
#include <core/error.h>
#include <core/profiles.h>
#include <documents/library.h>
#include <documents/task_runs.h>
#include <llama/runtime.h>
#include <models/download_jobs.h>
#include <models/model_store.h>
#include <platform/app_handle.h>
#include <platform/audio_input.h>
#include <plugin_host/run.h>
#include <plugins/registry.h>
#include <storage/database.h>
#include <storage/settings_store.h>
#include <voice/recorder.h>

#include <desktop/desktop_host.h>
#include <desktop/paths.h>

namespace quelvarn::desktop {

// The services that both the window and the command line use: a subsystem that both need joins this
// record and is built in build_services, so that both start-ups have it; what only the window has (the
// chat turns, the folder agent) joins AppState instead.
struct Services {
    // The data folder's paths with the chosen models folder applied.
    AppPaths paths;
    // The process's one database connection behind its lock.
    storage::SharedDatabase database;
    // The settings record over that database, with the lock that orders its changes.
    storage::SharedSettingsStore settings;
    // The models folder, the same store the runtime reads.
    std::shared_ptr<models::ModelProvider> model_store;
    // The one inference runtime of the process; long jobs keep their own copy of the handle.
    std::shared_ptr<llama::InferenceRuntime> runtime;
    // The model downloads and the window's import: the download registry, the shared HTTP agent (made at
    // the first download) and the download workers over the models folder; a model a job installs
    // becomes the selected one through the settings store when none is. The exit handling stops them.
    std::shared_ptr<models::DownloadJobs> downloads;
    // The plug-in registry, restored at start (interrupted installations finished or undone).
    std::shared_ptr<plugins::PluginRegistry> plugin_registry;
    // The services plug-ins reach: with the window's handle in the window, without it on the command line.
    std::shared_ptr<DesktopHost> desktop_host;
    // What every plug-in run receives: the sandbox's limits and the desktop host as its bridge.
    plugin_host::PluginHost plugin_host;
    // The documents open in the window (memory only, empty at start) and the document tasks running
    // on them; every run thread holds the table too.
    std::shared_ptr<documents::DocumentLibrary> documents = std::make_shared<documents::DocumentLibrary>();
    std::shared_ptr<documents::DocumentRunTable> document_runs = std::make_shared<documents::DocumentRunTable>();
    // The process's one voice state over the speech folder: the recording, the cancel flags of the
    // running transcription and speech download, and the located speech program.
    std::shared_ptr<voice::Recorder> recorder = nullptr;
};

// Which start-up runs. The window logs its start and a chosen models folder, stores the settings
// back at once (a first start writes the defaults) and leaves the last model dormant when the
// settings ask to load it again. The command line does none of that: it only reads the settings
// and applies its one-run profile and policy.
enum class Starter { Window, CommandLine };

struct ServicesOptions {
    Starter starter = Starter::Window;
    // The default data folder when absent.
    std::optional<std::filesystem::path> data_dir = std::nullopt;
    // The command line's --profile and --policy, for this run's runtime only; never stored.
    std::optional<core::PerformanceProfile> profile = std::nullopt;
    std::optional<core::MemoryPolicy> policy = std::nullopt;
    // The window's handle, through which plug-ins reach the clipboard; must outlive the services.
    platform::AppHandle* app_handle = nullptr;
    // Where recordings come from; the system's default audio host when absent.
    std::shared_ptr<platform::AudioHost> audio_host = nullptr;
    // How long llama-server and whisper-cli may take to answer one probe; tests shorten it.
    std::chrono::milliseconds probe_limit = core::kProbeLimit;
};

// The step that stopped the start-up: `context` is the window's fatal text for it (for example
// "cannot open the database"); the command line reports `error` alone.
struct StartFailure {
    std::string_view context;
    core::CoreError error;
};

// In this order: the data folder and its paths, the folders, the inference servers that earlier
// processes left running, the database, the settings, the chosen models folder, the plug-in registry's
// restore, the runtime, the settings (read again, the window's to change meanwhile) applied to the
// runtime, then the plug-ins' desktop host. Nothing after a failing step runs.
std::expected<Services, StartFailure> build_services(ServicesOptions const& options);

// The last step of build_services on its own, for services assembled by hand (tests): the stored
// settings reach the runtime as `options.starter` wants.
core::Status apply_settings_at_start(Services const& services, ServicesOptions const& options);

// The desktop host over these services and the plug-in host that hands it to every run (also for
// services assembled by hand).
void attach_plugin_host(Services& services, platform::AppHandle* app_handle);

// The model store and the inference runtime made over one models folder.
struct PreparedRuntime {
    std::shared_ptr<models::ModelProvider> model_store;
    std::shared_ptr<llama::InferenceRuntime> runtime;
};

// Creates the models folder (its only failure: Io "cannot create {}: {}"), removes files left by
// interrupted imports (*.gguf.importing that no running import holds locked; failures to list or
// remove them are ignored), measures the machine and makes the runtime, which looks for llama-server
// and probes it through `discovery` at its first need. A missing program or a failed probe is then a
// warning: the runtime is not configured or has no capabilities. Starts no program itself.
core::Result<PreparedRuntime>
prepare_runtime(std::filesystem::path const& models_dir,
                llama::BackendDiscovery discovery = llama::BackendDiscovery::for_this_program(std::nullopt));

// The download jobs over a models folder, with the shared HTTP agent (made at the first download) and the
// folder's free space; a model a job installs becomes the selected one in `settings` when none is.
std::shared_ptr<models::DownloadJobs> make_download_jobs(std::filesystem::path const& models_dir,
                                                         storage::SharedSettingsStore settings);

} // namespace quelvarn::desktop
