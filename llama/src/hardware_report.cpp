/*
 * Gathers machine and runtime facts into a HardwareReport and renders it as ordered JSON.
 * assemble_hardware_report reads the hardware snapshot, memory policy, backend resident size,
 * capabilities and generations in flight from the runtime, and derives the budget, thread count
 * and swap judgement from the hardware rules. hardware_report_json writes each field under a fixed
 * key, with absent optionals as null.
 */
#include <llama/hardware_report.h>

#include <hardware/machine_rules.h>
#include <llama/capabilities.h>

namespace quelvarn::llama {

core::OrderedJson hardware_report_json(HardwareReport const& report) {
    core::OrderedJson json = core::OrderedJson::object();
    json["hardware"] = hardware::hardware_profile_json(report.hardware);
    json["profile"] = core::performance_profile_text(report.profile);
    json["budget"] = hardware::memory_budget_json(report.budget);
    json["recommended_threads"] = report.recommended_threads;
    json["swap_is_heavy"] = report.swap_is_heavy;
    json["backend_version"] = core::json_or_null(report.backend_version);
    json["backend_flag_count"] = core::json_or_null(report.backend_flag_count);
    json["generations_in_flight"] = report.generations_in_flight;
    json["budget_after_unload"] = core::json_or_null(report.budget_after_unload, hardware::memory_budget_json);
    json["loaded_resident_bytes"] = core::json_or_null(report.loaded_resident_bytes);
    json["policy"] = core::memory_policy_text(report.policy);
    return json;
}

HardwareReport assemble_hardware_report(InferenceRuntime& runtime, core::PerformanceProfile profile) {
    HardwareReport report;
    report.hardware = runtime.hardware_snapshot();
    report.policy = runtime.current_memory_policy();
    report.profile = profile;
    report.budget = hardware::compute_memory_budget(report.hardware, report.policy);
    report.loaded_resident_bytes = runtime.backend_resident_bytes();
    // The optional being engaged is what counts, not its value, so a known resident size of zero
    // still gets a second budget. When no backend process is running or its size cannot be read,
    // budget_after_unload stays empty and is written as null.
    if (report.loaded_resident_bytes)
        report.budget_after_unload =
            hardware::compute_memory_budget(report.hardware, report.policy, report.loaded_resident_bytes);
    report.recommended_threads = hardware::recommend_thread_count(report.hardware);
    report.swap_is_heavy = hardware::swap_is_heavy(report.hardware);
    // Without probed capabilities, backend_version and backend_flag_count stay empty and both
    // become null in the JSON.
    if (auto const capabilities = runtime.capabilities()) {
        report.backend_version = capabilities->backend;
        report.backend_flag_count = llama::backend_flag_count(*capabilities);
    }
    report.generations_in_flight = runtime.generations_in_flight();
    return report;
}

} // namespace quelvarn::llama
