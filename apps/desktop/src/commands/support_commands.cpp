#include <desktop/commands/support_commands.h>

#include <desktop/diagnostics_report.h>
#include <desktop/state/app_state.h>
#include <desktop/update_check.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> export_diagnostics_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) -> CommandAnswer {
        return core::OrderedJson(diagnostics_report_for(state));
    };
}

ArgResult<BlockingBody> check_for_update_command(ArgReader const&) {
    return [](state::AppState&, state::DesktopApp&) { return answer_from(fetch_update_info(), update_info_json); };
}

} // namespace quelvarn::desktop::commands
