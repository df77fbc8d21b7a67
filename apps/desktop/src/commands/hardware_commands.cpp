/*
 * Hardware commands. A synchronous command returns the runtime's hardware snapshot. Two pool
 * commands load the saved settings first: one builds a full report under the saved performance
 * profile, and the other ranks catalogue models against the snapshot and the saved memory policy.
 * If settings fail to load, either pool command answers with that error.
 */
#include <desktop/commands/hardware_commands.h>

#include <llama/runtime.h>
#include <models/catalog.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

// Settings are loaded on every call, so a changed profile applies to the very next report.
core::Result<llama::HardwareReport> assemble_hardware_report(state::AppState& state) {
    auto const settings = TRY(state.settings->load());
    return llama::assemble_hardware_report(*state.runtime, settings.performance_profile);
}

ArgResult<CommandAnswer> get_hardware_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Reads no settings, so once the state is found this answer can't fail.
    return CommandAnswer(hardware::hardware_profile_json(state->runtime->hardware_snapshot()));
}

ArgResult<BlockingBody> get_hardware_report_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(assemble_hardware_report(state), llama::hardware_report_json);
    };
}

core::Result<models::Recommendations> recommend_catalog_models(state::AppState& state) {
    auto const settings = TRY(state.settings->load());
    // The built-in catalogue is fetched on each call and ranked as a whole.
    auto const catalog = models::builtin_catalog();
    return models::recommend_models(catalog, state.runtime->hardware_snapshot(), settings.memory_policy);
}

ArgResult<BlockingBody> get_model_recommendations_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(recommend_catalog_models(state), [](models::Recommendations const& tiers) {
            // One array element per recommendation tier, kept in the order recommend_models
            // returns them.
            core::OrderedJson json = core::OrderedJson::array();
            for (auto const& tier : tiers)
                json.push_back(models::model_recommendation_json(tier));
            return json;
        });
    };
}

} // namespace quelvarn::desktop::commands
