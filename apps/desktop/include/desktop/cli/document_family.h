#pragma once
// The `document` command family: `read` shows what was read from one file; `summarize`, `ask` and
// `translate` run a task on the model this run loaded, with pass progress on standard error. Runs on
// the command line's thread and blocks it for the read and the whole task.

#include <string>
#include <vector>

#include <core/error.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_document(CliContext& context, std::vector<std::string> const& args);

} // namespace quelvarn::desktop::cli
