#pragma once
// The diagnostics report: a plain-text description of the installation for support, holding nothing
// of the user's own (no chats, documents, folder names, error messages, keys or tokens; paths under
// the home folder shown with "~"). Building it never fails: a source that cannot be read becomes one
// "unreadable: {code}" line. Blocks on files, the database lock and the plug-in folder; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <hardware/hardware_profile.h>
#include <llama/binary.h>
#include <llama/runtime.h>
#include <llama/runtime_records.h>
#include <models/model_records.h>
#include <plugins/registry.h>
#include <storage/database.h>
#include <storage/settings.h>

namespace quelvarn::desktop {

struct Services;

// What the report says about the Linux system under the program; none of it names a user, a folder
// or a file.
struct LinuxFacts {
    std::string distribution; // PRETTY_NAME of os-release, else "unknown"
    std::string kernel;       // the uname release, else "unknown"
    std::string session;      // XDG_SESSION_TYPE, else "unknown"
    std::string sound_server; // "PipeWire", "PulseAudio" or "none found"
    std::string webkit;       // the installed WebKitGTK 4.1's version, else "not installed"
    std::string container;    // the cgroup's memory and CPU limits, else "no limit"
};

// Where the facts are read: files below `root` ("/" in the program), XDG_SESSION_TYPE and the sockets
// in XDG_RUNTIME_DIR from the environment. The WebKitGTK library is loaded for its version call only;
// GTK is never started.
LinuxFacts measure_linux_facts(std::filesystem::path const& root = "/");

// Everything the report shows, gathered; each listed source keeps its own failure.
struct ReportInputs {
    hardware::HardwareProfile hardware;
    std::optional<llama::BackendProgram> backend; // none: no server program was found
    llama::RuntimeStatus status;
    core::Result<std::vector<models::InstalledModel>> models;
    core::Result<std::vector<plugins::InstalledPlugin>> plugins;
    core::Result<storage::AppSettings> settings;
    std::filesystem::path data_dir;
    LinuxFacts linux_facts;
};

// The report's lines from gathered inputs.
std::string render_diagnostics_report(ReportInputs const& inputs);

// The debug forms the report writes: `Ready(LoadedModel { … })`, `Failed { code: "…" }` (a failure's
// message is left out: it can hold paths and server output), `Battery { percent: Some(80) }`.
std::string debug_runtime_status(llama::RuntimeStatus const& status);
std::string debug_power_source(hardware::PowerSource const& power);

// Reads each source once: the runtime's facts and status, the models folder, the plug-in registry and
// the settings.
std::string build_diagnostics_report(std::filesystem::path const& data_dir, storage::Database& database,
                                     plugins::PluginRegistry const& registry, std::filesystem::path const& models_dir,
                                     llama::InferenceRuntime& runtime, LinuxFacts const& linux_facts);

// The report over the services of the window or the command line, with the Linux facts measured now.
std::string diagnostics_report_for(Services const& services);

} // namespace quelvarn::desktop
