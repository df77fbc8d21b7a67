#pragma once
// The `plugin` command family: the sandbox's facts, the list, install, enable and disable, grant and
// revoke, one run with its host calls, and uninstall. Runs on the command line's thread; blocks on
// files and on the plug-in's call.

#include <string>
#include <vector>

#include <core/error.h>
#include <plugin_host/session.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_plugin(CliContext& context, std::vector<std::string> const& args);

// "Allowed", "Throttled", `Denied { permission: "AiInference" }`, `Failed { code: "storage" }`.
std::string debug_host_call_outcome(plugin_host::HostCallOutcome const& outcome);

} // namespace quelvarn::desktop::cli
