#include <desktop/commands/runtime_diagnostics.h>

#include <variant>

#include <core/text.h>
#include <platform/process_facts.h>

#include <desktop/state/app_state.h>

#include "optional_json.h"

namespace quelvarn::desktop::commands {

namespace {

// The server's tail lock is taken inside the state lock, never the other way round.
void add_running_server(RuntimeDiagnostics& diagnostics, llama::RunningModel const& running) {
    diagnostics.port = running.loaded.port;
    diagnostics.pid = running.loaded.pid;
    diagnostics.resident_bytes = platform::process_resident_bytes(running.loaded.pid);
    diagnostics.context_length = running.loaded.context_length;
    diagnostics.gpu_layers = running.loaded.gpu_layers;
    diagnostics.threads = running.loaded.threads;
    diagnostics.kv_cache_bytes = running.plan.kv_cache_bytes;
    for (auto const& note : running.plan.notes)
        if (note.starts_with("runtime.note."))
            diagnostics.plan_notes.push_back(note);
    if (auto const& tail = running.server.log_tail())
        diagnostics.log_tail = tail->lines();
}

} // namespace

RuntimeDiagnostics runtime_diagnostics(llama::InferenceRuntime& runtime) {
    RuntimeDiagnostics diagnostics;
    if (auto const program = runtime.backend.program()) {
        diagnostics.backend_version = program->version;
        diagnostics.backend_path = core::lossy_utf8(program->path.native());
    }
    auto state = runtime.state.lock();
    if (!state)
        return diagnostics;
    if (auto const* running = std::get_if<llama::model_state::Running>(&**state); running && running->model)
        add_running_server(diagnostics, *running->model);
    return diagnostics;
}

core::OrderedJson runtime_diagnostics_json(RuntimeDiagnostics const& diagnostics) {
    core::OrderedJson json = core::OrderedJson::object();
    json["backend_version"] = json_or_null(diagnostics.backend_version);
    json["backend_path"] = json_or_null(diagnostics.backend_path);
    json["port"] = json_or_null(diagnostics.port);
    json["pid"] = json_or_null(diagnostics.pid);
    json["resident_bytes"] = json_or_null(diagnostics.resident_bytes);
    json["context_length"] = json_or_null(diagnostics.context_length);
    json["gpu_layers"] = json_or_null(diagnostics.gpu_layers);
    json["threads"] = json_or_null(diagnostics.threads);
    json["kv_cache_bytes"] = json_or_null(diagnostics.kv_cache_bytes);
    json["plan_notes"] = diagnostics.plan_notes;
    json["log_tail"] = diagnostics.log_tail;
    return json;
}

ArgResult<CommandAnswer> get_runtime_diagnostics_command(CommandCall& call) {
    auto state = TRY(call.state());
    return CommandAnswer(runtime_diagnostics_json(runtime_diagnostics(*state->runtime)));
}

} // namespace quelvarn::desktop::commands
