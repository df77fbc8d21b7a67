#pragma once
// The `agent` command family: the stored folder grants, a path checked against the jail, a content
// search, the read-only tools and a question about the granted folders. The stored grants are read
// into a registry of this command's own before any word, help included. Runs on the command line's
// thread; blocks on the database, the file system, a PDF's worker and the model's answer.

#include <string>
#include <vector>

#include <core/error.h>

#include <desktop/cli/run_cli.h>

namespace quelvarn::desktop::cli {

core::Result<std::string> cli_agent(CliContext& context, std::vector<std::string> const& args);

} // namespace quelvarn::desktop::cli
