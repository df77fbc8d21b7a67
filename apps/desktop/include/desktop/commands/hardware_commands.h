#pragma once
// The hardware commands: get_hardware answers synchronously from what the runtime holds (it never
// measures and never fails); get_hardware_report and get_model_recommendations run on the blocking
// pool because they read the settings (and the report the server's resident memory).

#include <cstdint>
#include <optional>
#include <string>

#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <hardware/memory_budget.h>
#include <models/recommendations.h>
#include <storage/settings.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// What the machine can do now, assembled from the runtime, the settings and the server program.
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

// Fails only when the stored settings cannot be read.
[[nodiscard]] core::Result<HardwareReport> assemble_hardware_report(state::AppState& state);

// The built-in catalogue ranked for the runtime's hardware facts under the stored memory policy;
// fails only when the settings cannot be read.
[[nodiscard]] core::Result<models::Recommendations> recommend_catalog_models(state::AppState& state);

ArgResult<CommandAnswer> get_hardware_command(CommandCall& call);
ArgResult<BlockingBody> get_hardware_report_command(ArgReader const& args);
ArgResult<BlockingBody> get_model_recommendations_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
