/*
 * Checks how the desktop program reads its command line, using tables of cases. `select_role`
 * decides which process an argument list starts. `find_command_word` finds the index of the first
 * command or help word, skipping the values that options take. `collect_args` turns `argv` into
 * strings. `parse_command_line` splits the options on both sides of the command word from the
 * command's positional words and reports usage errors. Each table row runs under `SCOPED_TRACE`,
 * so a failure names the arguments that caused it.
 */
#include <desktop/cli/arguments.h>
#include <desktop/entry.h>

#include <gtest/gtest.h>

using namespace quelvarn::desktop;
using namespace quelvarn::desktop::cli;

TEST(SelectRole, Table) {
    struct Case {
        std::vector<std::string> args;
        ProcessRole want;
    };
    // The worker and guard markers only count as the very first word: after "model" they are
    // ordinary words, and after "--open" the marker is that option's value, so the window starts.
    // Option values are skipped before any command word is found, so "--model help" stays a
    // window. "--safe-rendering" takes no value, so "list" after it is a plain, non-command word.
    // A bare or empty "--data-dir" still chooses a role; the empty folder is only refused later by
    // the parser. Matching is case-sensitive ("Model"), and a word with a byte that is not valid
    // UTF-8 matches nothing.
    Case const cases[] = {
        {{}, ProcessRole::Window},
        {{"__quelvarn-pdf-worker"}, ProcessRole::PdfWorker},
        {{"__quelvarn-pdf-worker", "model"}, ProcessRole::PdfWorker},
        {{"__quelvarn-backend-guard", "1"}, ProcessRole::Guard},
        {{"model", "__quelvarn-pdf-worker"}, ProcessRole::CommandLine},
        {{"--open", "__quelvarn-pdf-worker"}, ProcessRole::Window},
        {{"-V"}, ProcessRole::CommandLine},
        {{"help"}, ProcessRole::CommandLine},
        {{"--open", "chat"}, ProcessRole::Window},
        {{"--model", "chat"}, ProcessRole::Window},
        {{"--model", "help"}, ProcessRole::Window},
        {{"--data-dir", "/d", "model", "list"}, ProcessRole::CommandLine},
        {{"--data-dir=/d", "model", "list"}, ProcessRole::CommandLine},
        {{"--model=chat"}, ProcessRole::Window},
        {{"--open=chat"}, ProcessRole::Window},
        {{"--safe-rendering", "list"}, ProcessRole::Window},
        {{"--profile", "eco", "--policy", "safe"}, ProcessRole::Window},
        {{"--data-dir"}, ProcessRole::Window},
        {{"--data-dir="}, ProcessRole::Window},
        {{"--data-dir=", "plugin", "list"}, ProcessRole::CommandLine},
        {{"Model"}, ProcessRole::Window},
        {{"somefile", "--version"}, ProcessRole::CommandLine},
        {{"mod\xff"
          "el"},
         ProcessRole::Window},
        {{"__quelvarn-pdf-worker\xff", "text"}, ProcessRole::Window},
    };
    for (auto const& c : cases) {
        // Prints the whole argument list, so a failing row shows which case it was.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(select_role(c.args), c.want);
    }
}

// "--open" takes "model" as its value. "x" is passed over without being a command word. "--model"
// takes "--data-dir" verbatim as its value, so the first command word is "chat" at index 5.
TEST(FindCommandWord, SkipsOptionValuesButNotOtherArguments) {
    std::vector<std::string> args = {"--open", "model", "x", "--model", "--data-dir", "chat", "voice"};
    EXPECT_EQ(find_command_word(args, kCommandWords), 5u);
    // Help words are found even after a command word, here "-h" at index 1.
    std::vector<std::string> help_after_word = {"model", "-h"};
    EXPECT_EQ(find_command_word(help_after_word, kHelpWords), 1u);
}

// The program name in `argv[0]` is left out, so three entries give two strings, and a byte that is
// not valid UTF-8 is replaced rather than rejected.
TEST(CollectArgs, InvalidUtf8BecomesTheReplacementCharacter) {
    char const* argv[] = {"quelvarn-desktop", "ab\xff", "ok"};
    EXPECT_EQ(collect_args(3, argv), (std::vector<std::string>{"ab\xef\xbf\xbd", "ok"}));
}

namespace {

// Lets the case tables write an absent option as `nullptr` and compare it against an empty
// optional.
std::optional<std::string> given(char const* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

// The four options parsed here may come before or after the command word. A later occurrence
// replaces an earlier one. Values are kept verbatim, even when they look like options, and
// "--model=a=b" splits only at the first "=". The command word itself is not in the positional
// list. "--open" and "--safe-rendering" are not parsed here, so after "plugin run" they stay
// positional.
TEST(ParseCommandLine, OptionsOnBothSidesLaterWinsValuesVerbatim) {
    struct Case {
        std::vector<std::string> args;
        char const* data_dir;
        char const* model;
        char const* profile;
        char const* policy;
        std::vector<std::string> positional;
    };
    Case const cases[] = {
        {{"model", "--profile", "eco", "list"}, nullptr, nullptr, "eco", nullptr, {"list"}},
        {{"--profile", "eco", "model", "list"}, nullptr, nullptr, "eco", nullptr, {"list"}},
        {{"--model", "a", "--model", "b", "model", "list"}, nullptr, "b", nullptr, nullptr, {"list"}},
        {{"--model", "--data-dir", "model"}, nullptr, "--data-dir", nullptr, nullptr, {}},
        {{"--data-dir", "rel/dir", "plugin", "run", "p", "c", "--policy", "advanced"},
         "rel/dir",
         nullptr,
         nullptr,
         "advanced",
         {"run", "p", "c"}},
        {{"plugin", "run", "--open", "chat", "--safe-rendering"},
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"run", "--open", "chat", "--safe-rendering"}},
        // One word, "--name=value", is the same option with the text after the first "=" as its value.
        {{"model", "delete", "M", "--data-dir=/home/u/other"},
         "/home/u/other",
         nullptr,
         nullptr,
         nullptr,
         {"delete", "M"}},
        {{"--model=a=b", "--profile=eco", "--policy=safe", "model", "list"}, nullptr, "a=b", "eco", "safe", {"list"}},
        {{"--model=a", "--model", "b", "model", "--model=--data-dir"}, nullptr, "--data-dir", nullptr, nullptr, {}},
        {{"model", "--data-dir=/a", "--data-dir", "/b"}, "/b", nullptr, nullptr, nullptr, {}},
        // Words that are no option of ours stay the command's own.
        {{"plugin", "run", "--open=chat", "--data-dirs=/x", "-m=a", "--=x"},
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {"run", "--open=chat", "--data-dirs=/x", "-m=a", "--=x"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto position = find_command_word(c.args, kCommandWords);
        ASSERT_TRUE(position.has_value());
        auto line = parse_command_line(c.args, *position);
        // On failure, the error's display text explains why the row did not parse.
        ASSERT_TRUE(line.has_value()) << line.error().display();
        EXPECT_EQ(line->options.data_dir, given(c.data_dir));
        EXPECT_EQ(line->options.model, given(c.model));
        EXPECT_EQ(line->options.profile, given(c.profile));
        EXPECT_EQ(line->options.policy, given(c.policy));
        EXPECT_EQ(line->positional, c.positional);
    }
}

// A missing value names what it needs ("a path"), while an empty data folder, given as "=" or as
// an empty word, is refused separately. Profile and policy names are case-sensitive, and an empty
// name shows as nothing between the colon and the parenthesis.
TEST(ParseCommandLine, UsageFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string_view want;
    };
    Case const cases[] = {
        {{"model", "list", "--data-dir"}, "--data-dir needs a path"},
        {{"--data-dir=", "plugin", "list"}, "--data-dir needs a folder"},
        {{"plugin", "list", "--data-dir", ""}, "--data-dir needs a folder"},
        {{"--data-dir=/a", "model", "--data-dir="}, "--data-dir needs a folder"},
        {{"model", "--model"}, "--model needs a model id"},
        {{"model", "--profile"}, "--profile needs a name"},
        {{"model", "--policy"}, "--policy needs a name"},
        {{"model", "--profile", "Eco"}, "unknown profile: Eco (expected eco, balanced or performance)"},
        {{"model", "--policy", "risky"}, "unknown memory policy: risky (expected safe, balanced or advanced)"},
        {{"--profile", "eco", "model", "--profile", ""}, "unknown profile:  (expected eco, balanced or performance)"},
        {{"model", "--profile=Eco"}, "unknown profile: Eco (expected eco, balanced or performance)"},
        {{"model", "--policy="}, "unknown memory policy:  (expected safe, balanced or advanced)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Every row here contains a command word, so the position is dereferenced directly.
        auto line = parse_command_line(c.args, *find_command_word(c.args, kCommandWords));
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), quelvarn::core::CoreError::invalid_input(std::string(c.want)));
    }
}
