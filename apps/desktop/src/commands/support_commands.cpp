/*
 * Serves the diagnostics export and update check commands. Both do their work in blocking bodies;
 * the update check never reads the app state.
 */
#include <desktop/commands/support_commands.h>

#include <support/update_check.h>

#include <desktop/diagnostics.h>
#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> export_diagnostics_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) -> CommandAnswer {
        // The report string is wrapped as a single JSON string value.
        return core::OrderedJson(diagnostics_report_for(state));
    };
}

ArgResult<BlockingBody> check_for_update_command(ArgReader const&) {
    return [](state::AppState&, state::DesktopApp&) {
        return answer_from(support::fetch_update_info(), support::update_info_json);
    };
}

} // namespace quelvarn::desktop::commands
