#pragma once
// The `voice` command family: status, models, download, delete, transcribe, devices and record.
// Runs on the command line's thread; download, transcribe and record block until they end and write
// their progress on standard error.

#include <string>
#include <vector>

#include <core/error.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_voice(CliContext& context, std::vector<std::string> const& args);

} // namespace quelvarn::desktop::cli
