#pragma once
// The hardware report: what the machine can do now, from the runtime's hardware facts, memory policy,
// server facts and counters, for the window's hardware card and the command line's `hardware report`.
// Any thread; never measures and never blocks on a load.

#include <cstdint>
#include <optional>
#include <string>

#include <core/json.h>
#include <core/profiles.h>
#include <hardware/hardware_profile.h>
#include <hardware/memory_budget.h>
#include <llama/runtime.h>

namespace quelvarn::llama {

// The figures are read one after another without a common lock, so a report taken while a model
// loads may mix the states before and after.
struct HardwareReport {
    hardware::HardwareProfile hardware;
    core::PerformanceProfile profile = core::PerformanceProfile::Balanced;
    hardware::MemoryBudget budget;
    std::uint32_t recommended_threads = 1;
    bool swap_is_heavy = false;
    std::optional<std::string> backend_version;      // empty until the program was probed
    std::optional<std::uint64_t> backend_flag_count; // likewise
    std::uint64_t generations_in_flight = 0;
    std::optional<hardware::MemoryBudget> budget_after_unload; // empty when no server runs
    std::optional<std::uint64_t> loaded_resident_bytes;
    core::MemoryPolicy policy = core::MemoryPolicy::Balanced;
};

core::OrderedJson hardware_report_json(HardwareReport const& report);

// The budgets follow the runtime's memory policy, the one its loads are planned with (the stored
// policy, or the command line's --policy for its run). `profile` is the stored settings' performance
// profile, which the report names even when a run was given another one. Finds and probes the server
// program when that is still to do (an unchanged program's kept answer is read, not asked again).
HardwareReport assemble_hardware_report(InferenceRuntime& runtime, core::PerformanceProfile profile);

} // namespace quelvarn::llama
