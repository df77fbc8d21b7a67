#pragma once
// The `diagnostics` and `update` command words. Further words are ignored by both.

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

// The diagnostics report.
core::Result<std::string> cli_diagnostics(CliContext& context, std::vector<std::string> const& args);
// The update check's three lines, or its failure.
core::Result<std::string> cli_update(CliContext& context, std::vector<std::string> const& args);

} // namespace quelvarn::desktop::cli
