/*
 * Serializes runtime records into ordered JSON for the page. Keys keep their insertion order,
 * every status carries a "state" string plus the fields of its alternative, and optional values
 * become JSON null through json_or_null. runtime_status_json reuses loaded_model_json for Ready,
 * and busy_model_id decides which statuses count as busy.
 */
#include <llama/runtime_records.h>

#include "overloaded.h"

namespace quelvarn::llama {

core::OrderedJson loaded_model_json(LoadedModel const& model) {
    core::OrderedJson json = core::OrderedJson::object();
    json["model_id"] = model.model_id;
    json["backend"] = model.backend;
    // The accelerator and the thinking support are written as names, not as enum values.
    json["accelerator"] = hardware::accelerator_name(model.accelerator);
    json["context_length"] = model.context_length;
    json["gpu_layers"] = model.gpu_layers;
    json["threads"] = model.threads;
    json["port"] = model.port;
    json["pid"] = model.pid;
    json["loaded_at"] = model.loaded_at;
    json["load_ms"] = model.load_ms;
    json["thinking"] = models::thinking_support_name(model.thinking);
    return json;
}

// For example, Dormant with model m gives {"state":"dormant","model_id":"m"}, and Idle gives just
// {"state":"idle"}.
core::OrderedJson runtime_status_json(RuntimeStatus const& status) {
    core::OrderedJson json = core::OrderedJson::object();
    std::visit(Overloaded{
                   [&](runtime_state::NotConfigured const& s) {
                       json["state"] = "not_configured";
                       json["reason"] = s.reason;
                   },
                   [&](runtime_state::Idle const&) { json["state"] = "idle"; },
                   [&](runtime_state::Dormant const& s) {
                       json["state"] = "dormant";
                       json["model_id"] = s.model_id;
                   },
                   [&](runtime_state::Loading const& s) {
                       json["state"] = "loading";
                       json["model_id"] = s.model_id;
                   },
                   [&](runtime_state::Ready const& s) {
                       json["state"] = "ready";
                       // update merges the model's fields into the same flat object after "state",
                       // rather than nesting them.
                       json.update(loaded_model_json(s.model));
                   },
                   [&](runtime_state::Failed const& s) {
                       json["state"] = "failed";
                       json["code"] = s.code;
                       json["message"] = s.message;
                       // The facts the page words the cause with (core::ErrorField), when there are any.
                       if (!s.error.fields.empty())
                           json["fields"] = core::error_fields_json(s.error.fields);
                   },
               },
               status);
    return json;
}

// Only Ready and Loading count as busy; Idle, Dormant, Failed and NotConfigured give no id.
std::optional<std::string> busy_model_id(RuntimeStatus const& status) {
    if (auto const* ready = std::get_if<runtime_state::Ready>(&status))
        return ready->model.model_id;
    if (auto const* loading = std::get_if<runtime_state::Loading>(&status))
        return loading->model_id;
    return std::nullopt;
}

core::OrderedJson switch_plan_json(SwitchPlan const& plan) {
    core::OrderedJson json = core::OrderedJson::object();
    // Unknown byte counts and the absence of a current model come out as null, not as zero.
    json["from_model_id"] = core::json_or_null(plan.from_model_id);
    json["to_model_id"] = plan.to_model_id;
    json["recoverable_bytes"] = core::json_or_null(plan.recoverable_bytes);
    json["requires_unload"] = plan.requires_unload;
    json["generations_in_flight"] = plan.generations_in_flight;
    json["required_bytes"] = core::json_or_null(plan.required_bytes);
    json["budget_now_bytes"] = core::json_or_null(plan.budget_now_bytes);
    json["budget_after_unload_bytes"] = core::json_or_null(plan.budget_after_unload_bytes);
    json["fits_after_unload"] = plan.fits_after_unload;
    json["notes"] = plan.notes;
    return json;
}

core::OrderedJson runtime_diagnostics_json(RuntimeDiagnostics const& diagnostics) {
    core::OrderedJson json = core::OrderedJson::object();
    json["backend_version"] = core::json_or_null(diagnostics.backend_version);
    json["backend_path"] = core::json_or_null(diagnostics.backend_path);
    json["port"] = core::json_or_null(diagnostics.port);
    json["pid"] = core::json_or_null(diagnostics.pid);
    json["resident_bytes"] = core::json_or_null(diagnostics.resident_bytes);
    json["context_length"] = core::json_or_null(diagnostics.context_length);
    json["gpu_layers"] = core::json_or_null(diagnostics.gpu_layers);
    json["threads"] = core::json_or_null(diagnostics.threads);
    json["kv_cache_bytes"] = core::json_or_null(diagnostics.kv_cache_bytes);
    // Both arrays are empty when no model is running, because diagnostics leaves them unfilled.
    json["plan_notes"] = diagnostics.plan_notes;
    json["log_tail"] = diagnostics.log_tail;
    return json;
}

} // namespace quelvarn::llama
