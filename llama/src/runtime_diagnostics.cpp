/*
 * Gathers a diagnostics snapshot: the backend's version and path and, while a model runs, its
 * server's port, pid, resident memory, plan settings, selected plan notes and output tail.
 * diagnostics and running_plan read the state under the state lock and return empty parts when it
 * is poisoned.
 */
#include <llama/runtime.h>

#include <core/text.h>
#include <platform/process_facts.h>

namespace quelvarn::llama {

namespace {

// The server's tail lock is taken inside the state lock, never the other way round.
void add_running_server(RuntimeDiagnostics& diagnostics, RunningModel const& running) {
    diagnostics.port = running.loaded.port;
    diagnostics.pid = running.loaded.pid;
    // Measured from the pid at the moment of the call.
    diagnostics.resident_bytes = platform::process_resident_bytes(running.loaded.pid);
    diagnostics.context_length = running.loaded.context_length;
    diagnostics.gpu_layers = running.loaded.gpu_layers;
    diagnostics.threads = running.loaded.threads;
    diagnostics.kv_cache_bytes = running.plan.kv_cache_bytes;
    // Only notes with the "runtime.note." prefix are passed on.
    for (auto const& note : running.plan.notes)
        if (note.starts_with("runtime.note."))
            diagnostics.plan_notes.push_back(note);
    if (auto const& tail = running.server.log_tail())
        diagnostics.log_tail = tail->lines();
}

} // namespace

RuntimeDiagnostics InferenceRuntime::diagnostics() {
    RuntimeDiagnostics diagnostics;
    if (auto const found = program()) {
        diagnostics.backend_version = found->version;
        diagnostics.backend_path = core::lossy_utf8(found->path.native());
    }
    auto state = m_state.lock();
    // With a poisoned lock, only the backend facts are returned.
    if (!state)
        return diagnostics;
    if (auto const* running = std::get_if<model_state::Running>(&**state); running && running->model)
        add_running_server(diagnostics, *running->model);
    return diagnostics;
}

std::optional<LoadPlan> InferenceRuntime::running_plan() {
    auto state = m_state.lock();
    if (!state)
        return std::nullopt;
    auto const* running = std::get_if<model_state::Running>(&**state);
    if (!running || !running->model)
        return std::nullopt;
    return running->model->plan;
}

} // namespace quelvarn::llama
