/*
 * Tests the desktop command line: the help and version text, and how dispatch_cli chooses between
 * help, version and a command family from the words it gets. It also checks when a run creates the
 * data folder, and how write_cli_outcome prints a result or error to stdio streams. A local
 * StreamPipe gives write_cli_outcome real FILE streams whose read side can be drained or closed.
 * That lets the tests see the escaped output and exit status, including for a reader that has gone
 * away.
 */
#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>
#include <desktop/cli/run_cli.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <core/json.h>
#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include "cli_run_fixture.h"

using namespace quelvarn;
using namespace quelvarn::desktop;
using namespace quelvarn::desktop::cli;
using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;

namespace {

// Built once and reused, since many cases compare against the full help text.
std::string const& help() {
    static std::string const text = help_text();
    return text;
}

core::Result<std::string> dispatch(std::vector<std::string> const& args) {
    return dispatch_cli(args);
}

// A pipe whose ends are stdio streams; either end may be closed early.
struct StreamPipe {
    std::FILE* reader = nullptr;
    std::FILE* writer = nullptr;
    // pipe puts the read end at index 0 and the write end at index 1; each is wrapped in a stdio
    // stream.
    StreamPipe() {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        reader = ::fdopen(fds[0], "r");
        writer = ::fdopen(fds[1], "w");
    }
    // Closes whichever end is still open; each close clears its pointer first, so closing an end
    // twice does nothing.
    ~StreamPipe() {
        close_reader();
        close_writer();
    }
    void close_reader() {
        if (reader)
            std::fclose(std::exchange(reader, nullptr));
    }
    void close_writer() {
        if (writer)
            std::fclose(std::exchange(writer, nullptr));
    }
    // The writer is closed first so fread reaches end-of-file once the buffered bytes are read;
    // with the write end still open the loop would wait on the pipe forever.
    std::string drain() {
        close_writer();
        std::string text;
        char buffer[4096];
        while (auto got = std::fread(buffer, 1, sizeof buffer, reader))
            text.append(buffer, got);
        return text;
    }
};

} // namespace

TEST(HelpText, FixedSizeAndShape) {
    // These checks tie the help text to a fixed size, opening, one known line and ending, so any
    // edit to it shows up here.
    EXPECT_EQ(help().size(), 4961u);
    EXPECT_TRUE(help().starts_with("Quelvarn plugin commands\n\nOn Linux,"));
    EXPECT_NE(help().find("  quelvarn-desktop update check    (asks quelvarn.app; never downloads)\n"),
              std::string::npos);
    EXPECT_TRUE(help().ends_with("                      this launch only (for a window that stays empty).\n"));
    EXPECT_EQ(version_text(), "quelvarn-desktop 1.1.0-beta.4");
}

TEST(DispatchCli, HelpAndVersionBuildNothing) {
    struct Case {
        std::vector<std::string> args;
        bool version;
    };
    // The first of the help and version words decides: --help before -V gives help, words after
    // --version are ignored, and --data-dir with a value does not stop version.
    Case const cases[] = {
        {{"help"}, false},         {{"--help"}, false},
        {{"-h"}, false},           {{"-V"}, true},
        {{"--version"}, true},     {{"--version", "--model", "x"}, true},
        {{"--help", "-V"}, false}, {{"--data-dir", "/nonexistent/x", "-V"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = dispatch(c.args);
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(*got, c.version ? version_text() : help());
    }
    // Answering help or version creates no folder, even when --data-dir names one.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/x"));
}

TEST(DispatchCli, FamilyWordsAnswerHelpAndRefuseUnknownSubcommands) {
    TempDir home;
    // HOME points at a fresh temp folder and XDG_DATA_HOME is unset, so any default data folder a
    // run touches lands inside it.
    ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home_env("HOME", home.path().c_str());
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> error; // nullopt: the help text
        core::ErrorKind kind = core::ErrorKind::InvalidInput;
    };
    // A family word alone or followed by a help word answers help. An unknown subcommand is
    // invalid input with the help text appended, and the message names the family except for
    // plugin. A leading -h before a family is read as that family's unknown subcommand.
    Case const cases[] = {
        {{"model"}, std::nullopt},
        {{"runtime", "help"}, std::nullopt},
        {{"plugin", "--help"}, std::nullopt},
        {{"-h", "model", "list"}, "unknown model command: -h\n\n" + help()},
        {{"plugin", "frobnicate"}, "unknown command: frobnicate\n\n" + help()},
        {{"agent", "nope"}, "unknown agent command: nope\n\n" + help()},
        {{"voice", "listen"}, "unknown voice command: listen\n\n" + help()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = dispatch(c.args);
        if (!c.error) {
            ASSERT_TRUE(is_ok(got));
            EXPECT_EQ(*got, help());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), (core::CoreError{c.kind, *c.error}));
    }
}

TEST(DispatchCli, HelpAfterAFamilyWordDoesNothingElse) {
    TempDir root;
    auto const data_dir = (root / "data").string();
    std::vector<std::vector<std::string>> asks;
    // Help after a family word wins wherever it appears: after options, after positional words, or
    // before --data-dir.
    for (auto word : kCommandWords)
        asks.push_back({"--data-dir", data_dir, std::string(word), "--help"});
    asks.push_back({"--data-dir", data_dir, "update", "check", "-h"});
    asks.push_back({"model", "inspect", "-h", "--data-dir", data_dir});
    asks.push_back({"--data-dir", data_dir, "document", "ask", "x.pdf", "--help"});
    asks.push_back({"--data-dir", data_dir, "model", "--profile", "Eco", "list", "--help"});
    for (auto const& args : asks) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto got = dispatch(args);
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(*got, help());
    }
    // The value of an option is not a request for help.
    auto got = dispatch({"--data-dir", data_dir, "model", "--profile", "--help", "list"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "unknown profile: --help (expected eco, balanced or performance)");
    // None of these runs, whether it answered help or failed, created the data folder.
    EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST(DispatchCli, AnOptionWithoutItsValueCreatesNoFolder) {
    TempDir root;
    auto data_dir = root / "data";
    // --policy comes last with no value, so parsing fails before any folder is made.
    auto got = dispatch({"model", "list", "--data-dir", data_dir.string(), "--policy"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "--policy needs a name");
    EXPECT_FALSE(std::filesystem::exists(data_dir));

    // With its value the run builds the data folder before the family runs.
    (void)dispatch({"model", "list", "--data-dir", data_dir.string()});
    EXPECT_TRUE(std::filesystem::is_directory(data_dir / "models"));
}

TEST(DispatchCli, ADataFolderThatIsNotUtf8IsRefusedBeforeAnythingIsMade) {
    quelvarn::desktop::cli::cli_fixture::CliFixture cli;
    auto const cwd = std::filesystem::current_path();
    // The relative --data-dir resolves against the working directory, so that directory is
    // switched to the fixture folder and restored straight after the run.
    std::filesystem::current_path(cli.dir.path());
    auto run = cli.run({"--data-dir", "d\xe9", "runtime", "status"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(run.status, 1);
    // The message shows the name with its invalid byte replaced, and neither spelling exists as a
    // folder afterwards.
    EXPECT_EQ(run.err, "error [invalid_input]: invalid input: --data-dir needs a path in UTF-8; this one is not: "
                       "d\xef\xbf\xbd\n");
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(std::filesystem::exists(cli.dir / "d\xe9"));
    EXPECT_FALSE(std::filesystem::exists(cli.dir / "d\xef\xbf\xbd"));
    EXPECT_FALSE(std::filesystem::exists(cli.data()));

    // The same value as valid UTF-8 is an ordinary folder name.
    std::vector<std::string> const args = {"runtime", "--data-dir", "d\xc3\xa9"};
    // The third argument lists the indexes of arguments that arrived as invalid UTF-8. Marking
    // index 2, the separate value, or index 1, the joined --data-dir= form, makes parsing fail
    // even though these strings are valid.
    std::vector<std::size_t> const not_utf8 = {2};
    EXPECT_TRUE(parse_command_line(args, 0).has_value());
    EXPECT_FALSE(parse_command_line(args, 0, not_utf8).has_value());
    std::vector<std::string> const joined = {"runtime", "--data-dir=d\xc3\xa9"};
    std::vector<std::size_t> const joined_not_utf8 = {1};
    EXPECT_TRUE(parse_command_line(joined, 0).has_value());
    EXPECT_FALSE(parse_command_line(joined, 0, joined_not_utf8).has_value());
}

TEST(RequiredArg, MissingOrEmptyIsAUsageFailure) {
    std::vector<std::string> const args = {"start", ""};
    EXPECT_EQ(required_arg(args, 0, "a word"), "start");
    // Index 1 is present but empty and index 2 is past the end; both give the same usage error
    // naming what was expected, followed by the help text.
    for (std::size_t index : {1u, 2u}) {
        auto got = required_arg(args, index, "a model id");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), core::CoreError::invalid_input("expected a model id\n\n" + help()));
    }
}

TEST(WriteCliOutcome, ControlCharactersFromOutsideAreEscaped) {
    StreamPipe out, err;
    EXPECT_EQ(write_cli_outcome(std::string("name \x1b]0;owned\x07\r\nnext\tcolumn \xC2\x9B"
                                            "2J\x7f"),
                                out.writer, err.writer),
              0);
    EXPECT_EQ(out.drain(), "name \\u001b]0;owned\\u0007\\r\nnext\tcolumn \\u009b2J\\u007f\n");
    StreamPipe failed_out, failed_err;
    // Error text gets the same escaping, goes to the error stream with its kind tag, and gives
    // status 1.
    core::Result<std::string> failure = core::fail(core::CoreError::not_found("cannot open /x/\x1b[31mred"));
    EXPECT_EQ(write_cli_outcome(failure, failed_out.writer, failed_err.writer), 1);
    EXPECT_EQ(failed_err.drain(), "error [not_found]: not found: cannot open /x/\\u001b[31mred\n");
}

// JSON already escapes the C0 controls; what it leaves raw (DEL, C1) the output layer writes as JSON's
// own escapes, so the printed text is still JSON of the same value, escaped once.
TEST(TerminalText, JsonStaysTheSameJson) {
    core::OrderedJson const value = {{"name", "\x1b[2J\x07\r\n\t\x7f\xC2\x85\xC2\x9B tail"}, {"n", 1}};
    // Both the compact dump (-1) and the indented dump (2) are checked.
    for (int indent : {-1, 2}) {
        auto const dumped = value.dump(indent);
        auto const shown = terminal_text(dumped);
        EXPECT_NE(shown.find(R"(\u001b[2J\u0007\r\n\t\u007f\u0085\u009b tail)"), std::string::npos) << shown;
        // Strict parsing of the shown text must give back the original value, so nothing JSON
        // already escaped is escaped a second time.
        auto const parsed = core::parse_ordered_json_strict(shown);
        ASSERT_TRUE(parsed.has_value()) << shown;
        EXPECT_EQ(*parsed, value);
    }
}

TEST(WriteCliOutcome, OutputErrorsAndBrokenPipe) {
    {
        StreamPipe out, err;
        EXPECT_EQ(write_cli_outcome(std::string("result"), out.writer, err.writer), 0);
        EXPECT_EQ(out.drain(), "result\n");
        EXPECT_EQ(err.drain(), "");
    }
    {
        StreamPipe out, err;
        core::Result<std::string> failure = core::fail(core::CoreError::io("No space left on device (os error 28)"));
        EXPECT_EQ(write_cli_outcome(failure, out.writer, err.writer), 1);
        EXPECT_EQ(out.drain(), "");
        // An io error with this message is printed under the disk_full tag, not a plain io tag,
        // and nothing reaches stdout.
        EXPECT_EQ(err.drain(), "error [disk_full]: io error: No space left on device (os error 28)\n");
    }
    {
        // The reader is gone (a pager that quit early): success, and nothing said about it.
        std::signal(SIGPIPE, SIG_IGN); // as the program does at start
        StreamPipe out, err;
        // With the read end closed, writes fail with a broken pipe; SIGPIPE is ignored above so
        // the process lives to see the failure.
        out.close_reader();
        EXPECT_EQ(write_cli_outcome(help(), out.writer, err.writer), 0);
        EXPECT_EQ(err.drain(), "");
    }
    {
        // Streamed text already failed to reach the output: the result is not written after it, and the
        // earlier failure is the outcome's, silent for a reader that has gone.
        StreamPipe out, err;
        // The fourth argument is an errno from output streamed earlier. EPIPE gives a silent 0,
        // EBADF gives 1 with its message on stderr, and in neither case is the result written.
        EXPECT_EQ(write_cli_outcome(std::string("result"), out.writer, err.writer, EPIPE), 0);
        EXPECT_EQ(write_cli_outcome(std::string("result"), out.writer, err.writer, EBADF), 1);
        EXPECT_EQ(out.drain(), "");
        EXPECT_EQ(err.drain(), "cannot write the output: Bad file descriptor (os error 9)\n");
    }
}
