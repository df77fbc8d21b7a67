/*
 * Turns the process's raw arguments into a command word, global options and positional arguments.
 * collect_args and non_utf8_positions both skip the program name, so their indexes line up.
 * find_command_word locates the command while stepping over option values. parse_command_line then
 * removes the command, reads the options listed in kOptionRules and keeps every other word, in
 * order, as positional. Its rejections are invalid-input failures: an option with no value, an
 * empty or non-UTF-8 --data-dir, or a --profile or --policy outside its allowed names.
 */
#include <desktop/cli/arguments.h>

#include <algorithm>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::desktop::cli {

namespace {

// Options that take the next argument as their value wherever a command word is searched for.
constexpr std::array<std::string_view, 5> kOptionsWithValue = {"--data-dir", "--model", "--profile", "--policy",
                                                               "--open"};

bool is_one_of(std::string_view word, std::span<std::string_view const> words) {
    return std::ranges::find(words, word) != words.end();
}

// One global option: `field` is the GlobalOptions member its value is stored in, a non-empty
// `allowed` limits the accepted values, and `unknown_format` is the message for a rejected value,
// with one {} that receives an excerpt of that value.
struct OptionRule {
    std::string_view name;
    std::optional<std::string> GlobalOptions::*field;
    std::string_view missing_text;
    std::span<std::string_view const> allowed; // empty: any value
    std::string_view unknown_format;
};

constexpr std::array<std::string_view, 3> kProfiles = {"eco", "balanced", "performance"};
constexpr std::array<std::string_view, 3> kPolicies = {"safe", "balanced", "advanced"};

// parse_command_line and asks_for_help recognise only these four; every other word, --open
// included, is treated as positional by both.
constexpr std::array<OptionRule, 4> kOptionRules = {{
    {"--data-dir", &GlobalOptions::data_dir, "--data-dir needs a path", {}, {}},
    {"--model", &GlobalOptions::model, "--model needs a model id", {}, {}},
    {"--profile", &GlobalOptions::profile, "--profile needs a name", kProfiles,
     "unknown profile: {} (expected eco, balanced or performance)"},
    {"--policy", &GlobalOptions::policy, "--policy needs a name", kPolicies,
     "unknown memory policy: {} (expected safe, balanced or advanced)"},
}};

} // namespace

// Argument 0 is skipped. Arguments that are not valid UTF-8 are converted lossily, which is why
// non_utf8_positions records their indexes separately.
std::vector<std::string> collect_args(int argc, char const* const* argv) {
    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index)
        arguments.push_back(core::lossy_utf8(argv[index]));
    return arguments;
}

// Positions are counted after the program name to match collect_args: an invalid argv[3] is
// recorded as position 2.
std::vector<std::size_t> non_utf8_positions(int argc, char const* const* argv) {
    std::vector<std::size_t> positions;
    for (int index = 1; index < argc; ++index)
        if (!core::is_valid_utf8(argv[index]))
            positions.push_back(static_cast<std::size_t>(index - 1));
    return positions;
}

// Only a word that starts with "--" and contains '=' is split, at the first '=': "--model=a=b"
// gives "--model" and "a=b". Both "-x=1" and "--model" come back whole with no value.
OptionWord split_option(std::string_view argument) {
    auto const equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos)
        return {argument, std::nullopt};
    return {argument.substr(0, equals), argument.substr(equals + 1)};
}

// A spaced option consumes the next argument, even when that argument is a command word. In
// "--model chat chat", index 1 is the model id and the command is found at 2. "--model=x" is not
// in the list, so it is only a word that is not a command.
std::optional<std::size_t> find_command_word(std::span<std::string const> arguments,
                                             std::span<std::string_view const> words) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (is_one_of(arguments[index], kOptionsWithValue))
            ++index;
        else if (is_one_of(arguments[index], words))
            return index;
    }
    return std::nullopt;
}

// Only the words after the command are searched. A spaced option from kOptionRules skips its
// value, so in "--model --help" the --help is taken as a model id and help is not asked for.
bool asks_for_help(std::span<std::string const> arguments, std::size_t command_position) {
    for (auto index = command_position + 1; index < arguments.size(); ++index) {
        if (std::ranges::find(kOptionRules, std::string_view(arguments[index]), &OptionRule::name) !=
            kOptionRules.end())
            ++index;
        else if (arguments[index] == "--help" || arguments[index] == "-h")
            return true;
    }
    return false;
}

core::Result<CommandLine> parse_command_line(std::span<std::string const> arguments, std::size_t command_position,
                                             std::span<std::size_t const> not_utf8) {
    // `rest` is every argument except the command, so its indexes after the command are shifted
    // down by one.
    CommandLine line{.command = arguments[command_position], .options = {}, .positional = {}};
    std::vector<std::string> rest(arguments.begin(), arguments.end());
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(command_position));
    // Maps an index in `rest` back to the original argument position: with the command at 1, rest
    // index 1 was argument 2.
    auto was_utf8 = [&](std::size_t index) {
        auto original = index < command_position ? index : index + 1;
        return std::ranges::find(not_utf8, original) == not_utf8.end();
    };
    for (std::size_t index = 0; index < rest.size(); ++index) {
        auto const option = split_option(rest[index]);
        auto rule = std::ranges::find(kOptionRules, option.name, &OptionRule::name);
        if (rule == kOptionRules.end()) {
            line.positional.push_back(std::move(rest[index]));
            continue;
        }
        std::string value;
        if (option.value) {
            value = std::string(*option.value);
        } else {
            // A spaced option at the very end has no value to take. In any other position the next
            // word becomes its value, even a word that begins with "--".
            if (index + 1 == rest.size())
                return core::fail(core::CoreError::invalid_input(std::string(rule->missing_text)));
            // After the increment, `index` points at the value's own word, so the UTF-8 check
            // below tests that word; in the --name=value form it tests the single word that holds
            // both name and value.
            value = std::move(rest[++index]);
        }
        // An empty path names no folder; left to the folder set-up it reads "cannot create : …".
        if (rule->field == &GlobalOptions::data_dir && value.empty())
            return core::fail(core::CoreError::invalid_input("--data-dir needs a folder"));
        // A changed path would silently name another folder.
        if (rule->field == &GlobalOptions::data_dir && !was_utf8(index))
            return core::fail(core::CoreError::invalid_input(
                fmt::format("--data-dir needs a path in UTF-8; this one is not: {}", core::excerpt(value))));
        // Allowed names compare exactly, so "Eco" is rejected.
        if (!rule->allowed.empty() && !is_one_of(value, rule->allowed))
            return core::fail(
                core::CoreError::invalid_input(fmt::format(fmt::runtime(rule->unknown_format), core::excerpt(value))));
        // A repeated option overwrites the earlier one, so the last one wins.
        line.options.*(rule->field) = std::move(value);
    }
    return line;
}

} // namespace quelvarn::desktop::cli
