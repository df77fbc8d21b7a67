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

// The position of the first argument equal to one of `words`, skipping each option that takes a
// value together with the argument after it; every other argument is looked at.
std::optional<std::size_t> find_command_word(std::span<std::string const> arguments,
                                             std::span<std::string_view const> words);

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
// the later occurrence winning. Fails (invalid input) on an option without its value or an unknown
// profile or policy name.
core::Result<CommandLine> parse_command_line(std::span<std::string const> arguments, std::size_t command_position);

} // namespace quelvarn::desktop::cli
