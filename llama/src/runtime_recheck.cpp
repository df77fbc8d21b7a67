#include <llama/runtime.h>

#include <exception>

#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::llama {

namespace {

// The warning keeps the target of the command that asks for the recheck, which users filter by.

} // namespace

BackendCheck InferenceRuntime::recheck_backend(bool retry) {
    auto check = llama::recheck_backend(m_backend);
    if (!retry || !std::holds_alternative<backend_check::Ready>(check))
        return check;
    auto status = runtime_status();
    if (!std::holds_alternative<runtime_state::Dormant>(status) &&
        !std::holds_alternative<runtime_state::Failed>(status))
        return check;
    auto started = m_reloads.start("", [this, status = std::move(status)] {
        try {
            reload_after_recheck(status);
        } catch (std::exception const& error) {
            core::log_warn(kCommandsLog, "model load after recheck failed",
                           {{"code", "runtime"}, {"error", error.what()}});
        }
    });
    if (!started)
        core::log_warn(kCommandsLog, "model load after recheck failed",
                       {{"code", "runtime"}, {"error", started.error().display()}});
    return check;
}

// A failed model comes back by a restart, a dormant one by the ordinary load within the budget.
void InferenceRuntime::reload_after_recheck(RuntimeStatus const& status) {
    auto const loaded = std::holds_alternative<runtime_state::Failed>(status) ? restart_model() : ensure_model_loaded();
    if (!loaded)
        core::log_warn(kCommandsLog, "model load after recheck failed",
                       {{"code", core::interface_error_code(loaded.error())}});
}

} // namespace quelvarn::llama
