#include <desktop/cli/support_family.h>

#include <desktop/diagnostics_report.h>
#include <desktop/update_check.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_diagnostics(CliContext& context, std::vector<std::string> const&) {
    return diagnostics_report_for(context);
}

core::Result<std::string> cli_update(CliContext&, std::vector<std::string> const&) {
    return update_check_text(TRY(fetch_update_info()));
}

} // namespace quelvarn::desktop::cli
