/*
 * Two command-line handlers that ignore their arguments: diagnostics returns the context's
 * diagnostics report, and update fetches update information and formats it as text, or fails with
 * the fetch's error.
 */
#include <desktop/cli/support_family.h>

#include <support/update_check.h>

#include <desktop/diagnostics.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_diagnostics(CliContext& context, std::vector<std::string> const&) {
    return diagnostics_report_for(context);
}

core::Result<std::string> cli_update(CliContext&, std::vector<std::string> const&) {
    return support::update_check_text(TRY(support::fetch_update_info()));
}

} // namespace quelvarn::desktop::cli
