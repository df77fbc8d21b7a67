#pragma once
// The hardware commands: get_hardware answers synchronously from what the runtime holds (it never
// measures and never fails); get_hardware_report and get_model_recommendations run on the blocking
// pool because they read the settings (and the report the server's resident memory).

#include <llama/hardware_report.h>
#include <models/recommendations.h>
#include <storage/settings.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// llama::assemble_hardware_report with the stored performance profile; fails only when the stored
// settings cannot be read.
[[nodiscard]] core::Result<llama::HardwareReport> assemble_hardware_report(state::AppState& state);

// The built-in catalogue ranked for the runtime's hardware facts under the stored memory policy;
// fails only when the settings cannot be read.
[[nodiscard]] core::Result<models::Recommendations> recommend_catalog_models(state::AppState& state);

ArgResult<CommandAnswer> get_hardware_command(CommandCall& call);
ArgResult<BlockingBody> get_hardware_report_command(ArgReader const& args);
ArgResult<BlockingBody> get_model_recommendations_command(ArgReader const& args);

} // namespace quelvarn::desktop::commands
