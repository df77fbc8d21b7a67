#pragma once
// The command-line role: one command word, its handler, one output text or one error line.
// Runs on the main thread and blocks until the handler is done.

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

#include <desktop/cli/arguments.h>
#include <desktop/services.h>

namespace quelvarn::desktop::cli {

// What one run builds for its handler: the services the window builds too (without a window) and the
// run's global options. Released when the handler returns; nothing of it is stored.
struct CliContext : Services {
    GlobalOptions options;
};

// A command family: the context and its positional arguments (the subcommand word first).
using CliHandler = std::function<core::Result<std::string>(CliContext& context, std::vector<std::string> const& args)>;

// The handler of a command word; nullptr for a word that is not one.
CliHandler const* find_family(std::string_view command_word);

// The positional argument at `index` when it is there and not empty, else the invalid-input
// failure "expected {what}\n\n{help text}".
core::Result<std::string> required_arg(std::vector<std::string> const& args, std::size_t index, std::string_view what);

// The failure of a usage error that ends with the help text: "{message}\n\n{help text}".
core::CoreError usage_failure(std::string_view message);

// Help or version text, or the handler's output; nothing is built for help and version.
// `not_utf8`: the positions of arguments that collect_args had to change.
core::Result<std::string> dispatch_cli(std::span<std::string const> arguments,
                                       std::span<std::size_t const> not_utf8 = {});

// Writes the outcome: the text and a line feed to `out`, or "error [{code}]: {display}" and a line
// feed to `err`. Returns the exit status; a broken pipe on `out` counts as success and is silent.
// `out_failed`: the errno of an earlier failed write to `out` (streamed text), which then stands for
// the text's own write.
int write_cli_outcome(core::Result<std::string> const& outcome, std::FILE* out, std::FILE* err, int out_failed = 0);

// dispatch_cli, then write_cli_outcome on the standard streams.
int run_cli(std::span<std::string const> arguments, std::span<std::size_t const> not_utf8 = {});

} // namespace quelvarn::desktop::cli
