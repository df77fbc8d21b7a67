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
#include <storage/settings_store.h>

#include <support/linux_facts.h>

namespace quelvarn::support {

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
std::string build_diagnostics_report(std::filesystem::path const& data_dir, storage::SettingsStore const& settings,
                                     plugins::PluginRegistry const& registry, std::filesystem::path const& models_dir,
                                     llama::InferenceRuntime& runtime, LinuxFacts const& linux_facts);

} // namespace quelvarn::support
