#pragma once
// Reading the command line: which role the words select, and the global options.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::desktop::cli {

// Words that select the command line, in the order they are looked for.
inline constexpr std::array<std::string_view, 10> kCommandWords = {
    "plugin", "model", "runtime", "hardware", "document", "voice", "agent", "diagnostics", "update", "chat"};
inline constexpr std::array<std::string_view, 5> kHelpWords = {"help", "--help", "-h", "--version", "-V"};

// The process arguments after the program name as text; invalid UTF-8 becomes U+FFFD.
std::vector<std::string> collect_args(int argc, char const* const* argv);

// The positions in collect_args' list of the arguments that were not valid UTF-8.
std::vector<std::size_t> non_utf8_positions(int argc, char const* const* argv);

// A long option given as one word, "--name=value", is the option "--name" with its value "value" (which
// may be empty); every other argument is a name alone.
struct OptionWord {
    std::string_view name;
    std::optional<std::string_view> value;
};
OptionWord split_option(std::string_view argument);

// The position of the first argument equal to one of `words`, skipping each option that takes a
// value together with the argument after it; every other argument is looked at.
std::optional<std::size_t> find_command_word(std::span<std::string const> arguments,
                                             std::span<std::string_view const> words);

// Whether "--help" or "-h" stands after the command word at `command_position`, other than as the
// value of a global option: such a run prints the help text and does nothing else.
bool asks_for_help(std::span<std::string const> arguments, std::size_t command_position);

struct GlobalOptions {
    std::optional<std::string> data_dir;
    std::optional<std::string> model;
    std::optional<std::string> profile; // "eco", "balanced" or "performance"
    std::optional<std::string> policy;  // "safe", "balanced" or "advanced"
};

struct CommandLine {
    std::string command; // the command word
    GlobalOptions options;
    std::vector<std::string> positional; // everything else, in order
};

// Removes the command word at `command_position` and reads the global options from what remains,
// each as "--name value" or "--name=value", the later occurrence winning. Fails (invalid input) on an
// option without its value, an unknown profile or policy name, or a --data-dir value at one of the
// `not_utf8` positions.
core::Result<CommandLine> parse_command_line(std::span<std::string const> arguments, std::size_t command_position,
                                             std::span<std::size_t const> not_utf8 = {});

} // namespace quelvarn::desktop::cli
