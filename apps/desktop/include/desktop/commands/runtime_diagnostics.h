#pragma once
// What the runtime can tell about its server program and the server running now, for the
// diagnostics view. Never fails: with nothing running (or a broken state lock) the running-server
// fields are empty. Any thread; holds the runtime's state lock while it reads the running server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <core/json.h>
#include <llama/runtime.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

struct RuntimeDiagnostics {
    std::optional<std::string> backend_version; // of the program in the runtime's slot
    std::optional<std::string> backend_path;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> resident_bytes; // measured now
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> gpu_layers;
    std::optional<std::uint32_t> threads;
    std::optional<std::uint64_t> kv_cache_bytes; // of the plan the server was started with
    std::vector<std::string> plan_notes;         // that plan's runtime.note.* keys
    std::vector<std::string> log_tail;           // the server's kept output, oldest first
    bool operator==(RuntimeDiagnostics const&) const = default;
};

RuntimeDiagnostics runtime_diagnostics(llama::InferenceRuntime& runtime);
core::OrderedJson runtime_diagnostics_json(RuntimeDiagnostics const& diagnostics);

ArgResult<CommandAnswer> get_runtime_diagnostics_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
