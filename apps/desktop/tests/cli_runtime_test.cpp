// The runtime family: the shared texts, the commands run through the built program against the
// stand-in server, and a server program that never answers.

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>
#include <desktop/cli/runtime_family.h>
#include <desktop/cli/support_family.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <core/json.h>
#include <core/log.h>
#include <test_support/fake_audio_host.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>

#include "cli_run_fixture.h"
#include "test_paths.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;
using cli_fixture::lines_of;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

// Checks the runtime command family and its shared texts in three ways: text helpers are called
// directly, most commands run through CliFixture, which runs the built program against the
// scripted server named by QUELVARN_FAKE_LLAMA_SERVER and returns its status, standard output and
// standard error, and one test calls the handlers in this process so it can set a short probe
// limit. Tests that need a loaded model install "m" first. Output is compared whole, line by line
// through lines_of, or by prefix through has_line_starting where pids, ports and sizes vary. The
// last test uses the real server and skips itself when the server or its vocabulary file is
// absent.
TEST(CliTexts, MegabytesAndSpeed) {
    // 1'572'864 bytes is 1.5 × 1'048'576, yet it prints "1 MB", so the fraction is dropped rather
    // than rounded.
    EXPECT_EQ(format_megabytes(1'572'864), "1 MB");
    EXPECT_EQ(format_megabytes(0), "0 MB");
    EXPECT_EQ(format_megabytes(std::nullopt), "unknown");
    struct Case {
        llama::GenerationStats stats;
        std::string_view want;
    };
    // Speed is the fourth value divided by the gap between the first two, in seconds: (1100 − 100)
    // = 1000 ms for 20 tokens gives 20.0, and 1 token over 300 ms gives 3.33, shown with one
    // decimal as 3.3. A gap of zero or less, or a fourth value of zero, gives "not measurable".
    Case const cases[] = {
        {{100, 1100, 5, 20}, "20.0 tokens/s"}, {{100, 400, 5, 1}, "3.3 tokens/s"},
        {{100, 100, 5, 20}, "not measurable"}, {{200, 100, 5, 20}, "not measurable"},
        {{100, 1100, 5, 0}, "not measurable"},
    };
    // Streaming total_ms after a failure shows which case broke.
    for (auto const& c : cases)
        EXPECT_EQ(speed_text(c.stats), c.want) << c.stats.total_ms;
}

// Used where only the start of a line is fixed and the rest holds a pid, port, size or time.
bool has_line_starting(std::string const& text, std::string_view prefix) {
    auto lines = lines_of(text);
    return std::ranges::any_of(lines, [&](std::string const& line) { return line.starts_with(prefix); });
}

TEST(RuntimeCommand, WithoutAServerProgramAndWithoutAModel) {
    // A program that fails its version check leaves the runtime not configured, like a missing one.
    CliFixture cli("/bin/false");
    // The family help is the whole output of bare "runtime" and "runtime help", and it follows a
    // blank line after the errors for a missing or unknown word.
    auto const help = help_text();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Status, stop and memory still end with status 0 when no backend is configured. Prompt,
    // start, offline-check, switch and unknown subcommands end with status 1 and write only to
    // standard error. An empty model id ("") counts as a missing one.
    Case const cases[] = {
        {{"runtime", "status"},
         0,
         "state        not configured (runtime.backend_missing)\nbackend      none\npath         none\n",
         ""},
        {{"runtime", "stop"}, 0, "nothing was loaded\n", ""},
        {{"runtime", "memory"}, 0, "no backend process is running, so it holds no memory\n", ""},
        {{"runtime"}, 0, help + "\n", ""},
        {{"runtime", "help"}, 0, help + "\n", ""},
        {{"runtime", "prompt", "hello"},
         1,
         "",
         "error [runtime]: runtime error: no model is loaded; add `--model <model-id>` to load one for this command\n"},
        {{"runtime", "prompt", " \n "}, 1, "", "error [invalid_input]: invalid input: there is nothing to ask\n"},
        {{"runtime", "start"}, 1, "", "error [invalid_input]: invalid input: expected a model id\n\n" + help + "\n"},
        {{"runtime", "offline-check", ""},
         1,
         "",
         "error [invalid_input]: invalid input: expected a model id\n\n" + help + "\n"},
        {{"runtime", "switch", "a"}, 1, "", "error [invalid_input]: invalid input: runtime switch needs <from> <to>\n"},
        {{"runtime", "frob"},
         1,
         "",
         "error [invalid_input]: invalid input: unknown runtime command: frob\n\n" + help + "\n"},
    };
    for (auto const& c : cases) {
        // Each failure is labelled with the argument list of its case.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = cli.run(c.args);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    // Standard input stands in for a missing prompt; blanks and line feeds alone ask nothing.
    auto blank = cli.run({"runtime", "prompt"}, "  \n\n \t\n");
    // This matches the error for a blank argument, so blank input and a blank argument are refused
    // alike.
    EXPECT_EQ(blank.err, "error [invalid_input]: invalid input: there is nothing to ask\n");
}

// The program is asked once per data folder and state of the program; later runs read the kept answer.
TEST(RuntimeCommand, TheServerProgramStartsOnlyForWhatNeedsItsProbe) {
    TempDir dir;
    auto const wrapper = dir / "llama-server";
    auto const started = dir / "started";
    // Each run of the wrapper adds one line to started before running the fake server, so
    // count_lines(started) counts how often the program was run.
    quelvarn::test::write_logging_wrapper(wrapper, started, QUELVARN_FAKE_LLAMA_SERVER);
    CliFixture cli(wrapper);
    cli.install("m");
    // These commands deal with plugins, grants and the model list, so none of them should run the
    // server program.
    std::vector<std::string> const quiet[] = {
        {"plugin", "list"}, {"agent", "grants"}, {"model", "list"}, {"model", "delete", "m"}};
    for (auto const& args : quiet) {
        auto got = cli.run(args);
        EXPECT_EQ(got.status, 0) << got.err;
    }
    EXPECT_EQ(quelvarn::test::count_lines(started), 0u);

    // A new data folder: the report asks the program for what it prints.
    auto const report = cli.run({"hardware"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_TRUE(has_line_starting(report.out, "backend         llama.cpp 6110")) << report.out;
    EXPECT_FALSE(has_line_starting(report.out, "backend options unknown")) << report.out;
    // The first report in a new data folder runs the program three times, once for each probe.
    EXPECT_EQ(quelvarn::test::count_lines(started), 3u); // --version, --help, --list-devices

    auto const status = cli.run({"runtime", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(lines_of(status.out)[1], "backend      llama.cpp 6110");
    EXPECT_TRUE(has_line_starting(cli.run({"hardware"}).out, "backend         llama.cpp 6110"));
    EXPECT_EQ(quelvarn::test::count_lines(started), 3u);

    // Adding a comment line changes the file, which counts as a new state of the program: the next
    // status runs the three probes again, bringing the total to 6, while its output stays the
    // same.
    write_text_file(wrapper, quelvarn::test::read_text_file(wrapper) + "# changed\n");
    EXPECT_EQ(cli.run({"runtime", "status"}).out, status.out);
    EXPECT_EQ(quelvarn::test::count_lines(started), 6u);
}

// In this process, so the probe limit can be short: the built program waits the full 10 s.
TEST(RuntimeCommand, AServerProgramThatNeverAnswersIsNamedAndTheCommandEnds) {
    TempDir dir;
    auto const program = dir / "llama-server";
    // The script replaces itself with a 300 s sleep, so it answers no probe.
    quelvarn::test::write_script(program, "exec sleep 300\n");
    // The variable points the services at the silent script only while named is in scope.
    quelvarn::test::ScopedEnv named("QUELVARN_LLAMA_SERVER", program.c_str());
    // The text is built from the program's path and the 200 ms limit given to build_services
    // below.
    auto const no_answer = "runtime error: " + program.string() + " did not answer within 200 ms";
    // Each call builds services for the same data folder with its own LogCapture, runs one
    // handler, checks that the logged warning carries no_answer as its error field, and returns
    // the handler's text. It returns an empty string when the services cannot be built.
    auto const run = [&](CliHandler const& handler, std::vector<std::string> const& args) {
        core::LogCapture capture;
        auto services = build_services({.starter = Starter::CommandLine,
                                        .data_dir = dir / "data",
                                        .audio_host = std::make_shared<quelvarn::test::FakeAudioHost>(),
                                        .probe_limit = std::chrono::milliseconds(200)});
        EXPECT_TRUE(services.has_value());
        // Returning here keeps *services from being read when building failed.
        if (!services)
            return std::string();
        // The services move into the context. The second member is left empty.
        CliContext context{std::move(*services), {}};
        auto text = handler(context, args);
        EXPECT_TRUE(is_ok(text));
        auto const warning = capture.find("no inference backend available");
        EXPECT_TRUE(warning && warning->field("error") && *warning->field("error") == no_answer);
        return text.value_or(std::string());
    };
    // A handler's text has no final newline. The built program adds that newline when it prints.
    EXPECT_EQ(run(cli_runtime, {"status"}), "state        not configured (runtime.backend_missing)\n"
                                            "backend      none\n"
                                            "path         none");
    // Diagnostics reports the silent program as not found, like a missing one.
    EXPECT_TRUE(has_line_starting(run(cli_diagnostics, {}), "backend          not found"));
}

TEST(RuntimeCommand, StatusStartStopRestartAndMemoryOfALoadedModel) {
    CliFixture cli;
    cli.install("m");
    // --model m loads m before status runs, so the state reads "ready: m".
    auto status = cli.run({"--model", "m", "runtime", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    auto lines = lines_of(status.out);
    // Only some of the 12 lines are checked exactly. The others hold values that change between
    // runs.
    ASSERT_EQ(lines.size(), 12u) << status.out;
    EXPECT_EQ(lines[0], "state        ready: m");
    EXPECT_EQ(lines[1], "backend      llama.cpp 6110");
    EXPECT_EQ(lines[2], std::string("path         ") + QUELVARN_FAKE_LLAMA_SERVER);
    EXPECT_EQ(lines[3], "accelerator  Cpu");
    EXPECT_TRUE(lines[4].starts_with("context      ") && lines[4].ends_with(" tokens"));
    EXPECT_TRUE(lines[7].starts_with("port         127.0.0.1:"));
    EXPECT_TRUE(lines[9].starts_with("load time    ") && lines[9].ends_with(" ms"));
    EXPECT_TRUE(lines[10].starts_with("resident     ") && lines[10].ends_with(" MB"));

    // start loads the model named as its argument, with no --model flag.
    auto start = cli.run({"runtime", "start", "m"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_TRUE(start.out.starts_with("loaded m\n  backend     llama.cpp 6110\n  accelerator Cpu\n  context     "))
        << start.out;
    EXPECT_TRUE(has_line_starting(start.out, "  resident    "));

    auto stop = cli.run({"--model", "m", "runtime", "stop"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(stop.out.starts_with("stopped the backend (pid ")) << stop.out;
    // Once the process has gone, its resident memory can no longer be read and prints as
    // "unknown".
    EXPECT_TRUE(stop.out.ends_with(")\n  process alive afterwards: false\n  resident memory: unknown\n")) << stop.out;

    auto restart = cli.run({"--model", "m", "runtime", "restart"});
    EXPECT_TRUE(restart.out.starts_with("restarted m (pid ")) << restart.err;
    auto memory = cli.run({"--model", "m", "runtime", "memory"});
    EXPECT_TRUE(memory.out.starts_with("pid ") && memory.out.ends_with(" MB (model m)\n")) << memory.err;

    // A model that is not installed is refused with not_found and status 1.
    auto missing = cli.run({"runtime", "start", "nope"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error [not_found]: not found: nope is not installed\n");
}

TEST(RuntimeCommand, PromptStreamsTheAnswerThenTheMeasuredBlock) {
    CliFixture cli;
    cli.install("m");
    auto log = cli.dir / "requests.jsonl";
    // The script has the server append each request it receives to requests.jsonl.
    cli.set_script(core::Json{{"request_log", log.string()}}.dump());
    // The prompt comes once as an argument padded with spaces and once from standard input wrapped
    // in line feeds. Both reach the server trimmed to "hello there".
    for (auto const& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--model", "m", "runtime", "prompt", "  hello there "}, ""},
             {{"--model", "m", "runtime", "prompt"}, "\n hello there\n"},
         }) {
        auto got = cli.run(args, input);
        ASSERT_EQ(got.status, 0) << got.err;
        // The server echoes the message after "You said: ". The measured block follows after a
        // blank line.
        EXPECT_TRUE(got.out.starts_with("You said: hello there\n\n--- measured ---\nprompt tokens      ")) << got.out;
        EXPECT_TRUE(has_line_starting(got.out, "completion tokens  "));
        EXPECT_TRUE(has_line_starting(got.out, "speed              "));
    }
    // Only the first logged request is read. Its body holds max_tokens 256 and a single user
    // message, so no other message is sent with the prompt.
    auto first = core::Json::parse(lines_of(quelvarn::test::read_text_file(log)).front())["body"];
    EXPECT_EQ(first["max_tokens"], 256);
    ASSERT_EQ(first["messages"].size(), 1u);
    EXPECT_EQ(first["messages"][0]["role"], "user");
    EXPECT_EQ(first["messages"][0]["content"], "hello there");
}

// A reader that leaves early (`| head -c 12`) ends the answer: the first piece that cannot be written
// cancels the generation, the command ends silently with status 0, and the server stops sending long
// before its answer is done. A gate holds the answer until the reader has left.
TEST(StreamedAnswer, AReaderThatLeavesEarlyStopsTheGeneration) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string shown;
    };
    // Bench prints its "--- answer ---" header before streaming, so its reader leaves after 11
    // bytes, inside the header. Chat is given two questions, and only one request may reach the
    // server.
    Case const cases[] = {
        {{"--model", "m", "runtime", "prompt", "hello"}, "", "0123456789ab"},
        {{"runtime", "bench", "m"}, "", "--- answer -"},
        {{"--model", "m", "chat"}, "hello\nand a second question\n", "0123456789ab"},
    };
    // After the gate, 1000 pieces follow 10 ms apart. A stream that ran to its end would take at
    // least 10 s and log about 1000 lines.
    constexpr int kTail = 1000;
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CliFixture cli;
        cli.install("m");
        auto const gate = cli.dir / "gate", streams = cli.dir / "streams.log", requests = cli.dir / "requests.jsonl";
        // The first piece has 16 characters, more than any reader takes. The server then waits for
        // the gate file before sending the tail.
        auto events = core::Json::array({{{"content", "0123456789abcdef"}}, {{"wait_for_file", gate.string()}}});
        for (int index = 0; index < kTail; ++index)
            events.push_back({{"sleep_ms", 10}, {"content", " x"}});
        events.push_back({{"finish_reason", "stop"}});
        cli.set_script(core::Json{{"stream_log", streams.string()},
                                  {"request_log", requests.string()},
                                  {"chat", core::Json::array({{{"events", events}}})}}
                           .dump());
        // run_reading_only reads c.shown.size() bytes (12 or 11) and then runs the callback, which
        // creates the gate. The server therefore holds the rest of the answer until the reader has
        // left.
        auto const run = cli.run_reading_only(
            c.shown.size(), [&] { write_text_file(gate, ""); }, c.args, c.input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, c.shown);
        auto const log = quelvarn::test::read_text_file(streams);
        // The last 200 characters of the log at most, shown as context on failure. The min keeps
        // substr from starting before the beginning of a short log.
        auto const end_of_log = log.substr(log.size() - std::min<std::size_t>(log.size(), 200));
        EXPECT_EQ(log.find("finished"), std::string::npos) << end_of_log;
        // Fewer than 500 logged lines means the server stopped sending well before its 1000-piece
        // tail was done.
        EXPECT_LT(quelvarn::test::count_lines(streams), kTail / 2u) << end_of_log;
        // A single request shows that chat never sent its second question.
        EXPECT_EQ(quelvarn::test::count_lines(requests), 1u);
    }
}

TEST(RuntimeCommand, BenchMeasuresAndStops) {
    CliFixture cli;
    cli.install("m");
    auto got = cli.run({"runtime", "bench", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    // Without a message, bench sends this fixed question, and the server echoes it.
    auto const answer = "--- answer ---\nYou said: Explain in two sentences what a local AI assistant is.\n";
    ASSERT_TRUE(got.out.starts_with(answer)) << got.out;
    // The 26-line report comes after the echoed answer and is indexed from its "--- model ---"
    // header.
    auto report = lines_of(got.out.substr(std::string_view(answer).size()));
    ASSERT_EQ(report.size(), 26u) << got.out;
    EXPECT_EQ(report[0], "--- model ---");
    EXPECT_EQ(report[1], "id                 m");
    EXPECT_EQ(report[10], "characters         64");
    EXPECT_EQ(report[17], "--- memory ---");
    // Bench stops the backend after measuring, and these lines confirm the process is gone.
    EXPECT_EQ(report[20], "backend resident after stop        gone (the process no longer exists)");
    EXPECT_EQ(report[21], "backend process alive after stop   false");
    EXPECT_TRUE(report[24].starts_with("system available after stop        "));

    // An explicit empty message is refused. It does not fall back to the default question.
    auto empty = cli.run({"runtime", "bench", "m", ""});
    EXPECT_EQ(empty.err, "error [invalid_input]: invalid input: message must not be empty\n");
}

TEST(RuntimeCommand, SwitchReportsThePlanAndTheResult) {
    CliFixture cli;
    cli.install("m");
    cli.install("n");
    auto got = cli.run({"runtime", "switch", "m", "n"});
    ASSERT_EQ(got.status, 0) << got.err;
    // Switch first reports the model it loaded, then the plan (from, to, the need to unload, its
    // note), then the result, ending with the old process gone.
    EXPECT_TRUE(got.out.starts_with("--- loaded m ---\nresident           ")) << got.out;
    for (auto prefix : {"from               m", "to                 n", "requires unload    true", "n needs ",
                        "notes              runtime.switch.will_stop_current", "loaded             n",
                        "previous process   gone (pid "})
        EXPECT_TRUE(has_line_starting(got.out, prefix)) << prefix << "\n" << got.out;
    EXPECT_TRUE(got.out.ends_with(" no longer exists)\n\n")) << got.out;
}

TEST(RuntimeCommand, OfflineCheckPassesOnTheLoopbackServer) {
    CliFixture cli;
    cli.install("m");
    auto got = cli.run({"runtime", "offline-check", "m"});
    ASSERT_EQ(got.status, 0) << got.err;
    // The check generates an answer to its own fixed prompt before it reports the sockets.
    EXPECT_TRUE(
        got.out.starts_with("--- generated while checking ---\nYou said: Name three colours.\n\ntokens             "))
        << got.out;
    EXPECT_TRUE(has_line_starting(got.out, "--- sockets held by Quelvarn (pid ")) << got.out;
    // The indented lines under the header list the sockets held.
    EXPECT_TRUE(has_line_starting(got.out, "  ")) << got.out;
    EXPECT_TRUE(got.out.ends_with("\n\nPASS  neither process holds a socket outside 127.0.0.1\n")) << got.out;
}

// The real server on the generated model: a streamed prompt, the offline check and a piped chat.
TEST(RealServerCommandLine, PromptOfflineCheckAndPipedChat) {
    // Read before the fixture moves HOME.
    auto const server = cli_fixture::real_server();
    auto const vocabulary = cli_fixture::real_vocabulary();
    // Both paths come from the build. Without them the test is skipped rather than failed.
    if (!std::filesystem::exists(server) || !std::filesystem::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    CliFixture cli(server);
    // The tiny model is installed together with the vocabulary file.
    cli.install_tiny("tiny", vocabulary);

    auto prompt = cli.run({"--model", "tiny", "runtime", "prompt", "hi"});
    ASSERT_EQ(prompt.status, 0) << prompt.err;
    EXPECT_TRUE(prompt.out.find("\n\n--- measured ---\nprompt tokens      ") != std::string::npos) << prompt.out;
    // A completion count other than 0 shows that the real model generated tokens.
    EXPECT_FALSE(has_line_starting(prompt.out, "completion tokens  0")) << prompt.out;

    auto check = cli.run({"runtime", "offline-check", "tiny"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_TRUE(check.out.ends_with("\n\nPASS  neither process holds a socket outside 127.0.0.1\n")) << check.out;

    // Piped input asks "hi" and then sends /new. The output must end with the notice that the
    // conversation was reset.
    auto chat = cli.run({"--model", "tiny", "chat"}, "hi\n/new\n");
    ASSERT_EQ(chat.status, 0) << chat.err;
    EXPECT_TRUE(chat.out.ends_with("\n(A new conversation: the earlier messages are forgotten.)\n\n")) << chat.out;
    // With piped input, no greeting starting "Chat with" is printed.
    EXPECT_EQ(chat.out.find("Chat with"), std::string::npos);
}

} // namespace
} // namespace quelvarn::desktop::cli
