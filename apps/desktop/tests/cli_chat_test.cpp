// The terminal chat: the answer printer's think-block filter, and whole conversations through the
// built program, its standard input a pipe, against the stand-in server.

#include <desktop/cli/chat_family.h>
#include <desktop/cli/help_text.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/companion.h>
#include <core/json.h>
#include <platform/subprocess.h>
#include <test_support/eventually.h>

#include "cli_run_fixture.h"
#include "test_paths.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;
using llama::GenerationEvent;

// `shown` is all visible text joined together, `notes` collects what the second callback receives,
// and `writes` keeps each write separately, so tests can see where the printer split or held back
// output.
struct Printed {
    std::string shown;
    std::string notes;
    std::vector<std::string> writes;
};

// Feeds the `before` events first, then each piece as a token event, then finishes the answer.
Printed print_pieces(std::vector<std::string> const& pieces, bool interactive = false,
                     std::vector<GenerationEvent> const& before = {}) {
    Printed printed;
    AnswerPrinter printer(
        interactive,
        [&](std::string_view text) {
            printed.shown += text;
            printed.writes.emplace_back(text);
        },
        [&](std::string_view text) { printed.notes += text; });
    for (auto const& event : before)
        printer.on_event(event);
    for (auto const& piece : pieces)
        printer.on_event(GenerationEvent::token("t", piece));
    // Flushes any text still held back as a possible tag start, so "x <thi" only appears at this
    // point.
    printer.finish();
    // Checks that the printer's own record of the visible answer matches exactly what it wrote.
    EXPECT_EQ(printer.visible_answer(), printed.shown);
    return printed;
}

// Whitespace before the first visible character is dropped, including whitespace that follows a
// leading think block ("\n\nword" gives "word", " done" gives "done"). Think blocks are removed
// even when their tags are split across pieces or appear mid-answer ("ac"). An unclosed block
// hides the rest of the answer. Only the exact lowercase tag counts: "<Think>" and "<thinking>"
// are shown as written.
TEST(AnswerPrinter, ThinkBlocksAndLeadingBlanksNeverShow) {
    struct Case {
        std::vector<std::string> pieces;
        std::string_view shown;
    };
    Case const cases[] = {
        {{"Hello", " world"}, "Hello world"},
        {{"  \n", " \tHi ", "there "}, "Hi there "},
        {{"<th", "ink>secret</th", "ink>", "\n\nword"}, "word"},
        {{"<think>sec", "ret</", "thi", "nk>\n\nword"}, "word"},
        {{"<think>never closed", " at all"}, ""},
        {{"a<think>b</think>c"}, "ac"},
        {{"x <thi"}, "x <thi"}, // a tag's beginning at the very end is shown once the answer ends
        {{"a <b> c", " <thinking>"}, "a <b> c <thinking>"},
        {{"<Think>kept</Think>"}, "<Think>kept</Think>"},
        {{"<think>a</think>", "<think>b</think>", " done"}, "done"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pieces));
        EXPECT_EQ(print_pieces(c.pieces).shown, c.shown);
    }
}

TEST(AnswerPrinter, HoldsBackOnlyAPossibleTagAndNotesThinkingOnce) {
    // "one " is written at once while "<" is held because it might start a tag. "t" still could,
    // but "wo" rules a tag out, so "<two" goes out in one write.
    auto printed = print_pieces({"one <", "t", "wo"});
    EXPECT_EQ(printed.writes, (std::vector<std::string>{"one ", "<two"}));

    auto const reasoning = GenerationEvent::reasoning("t", "hmm");
    // Two reasoning events produce a single note when interactive; with `interactive` false, no
    // note is printed at all.
    EXPECT_EQ(print_pieces({"ok"}, true, {reasoning, reasoning}).notes, "(the model is thinking…)\n");
    EXPECT_EQ(print_pieces({"ok"}, false, {reasoning}).notes, "");
}

// Flattens a logged request's messages into "role: content" strings, in order.
std::vector<std::string> contents(core::Json const& request) {
    std::vector<std::string> texts;
    for (auto const& message : request["messages"])
        texts.push_back(message["role"].get<std::string>() + ": " + message["content"].get<std::string>());
    return texts;
}

core::Json stream(std::vector<core::Json> events) {
    return {{"events", std::move(events)}, {"done", true}};
}

// Piped input gets no banner or prompt. The blank line sends nothing, "\r\n" is trimmed, "/help
// me" is sent as a message, and "/HELP" is unknown because commands are case-sensitive. "/more"
// with nothing cut off only prints a note. Four requests result: hi, second one, third, and /help
// me.
TEST(TerminalChat, PipedInputAnswersEachLineWithoutBannerOrPrompt) {
    CliFixture cli;
    cli.install("m");
    auto log = cli.dir / "requests.jsonl";
    cli.set_script(core::Json{{"request_log", log.string()}}.dump());
    auto got = cli.run({"--model", "m", "chat"}, "hi\n/new\n  \nsecond one\nthird\r\n/help me\n/HELP\n/more\n/help\n");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "You said: hi\n"
                       "(A new conversation: the earlier messages are forgotten.)\n"
                       "You said: second one\n"
                       "You said: third\n"
                       "You said: /help me\n"
                       "(Unknown command /HELP. Type /help for the commands.)\n"
                       "(Nothing to continue: the last answer was not cut off.)\n"
                       "Commands:\n/help   this list\n/new    start a new conversation; the earlier messages are "
                       "forgotten\n/more   continue an answer that was cut off at the length limit\n/exit   end the "
                       "chat (also /quit, or Ctrl-D)\n"
                       "\n");
    EXPECT_EQ(got.err, "");
    auto sent = cli_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(contents(sent[0]), std::vector<std::string>{"user: hi"});
    // /new forgot the first exchange; later turns carry the history.
    EXPECT_EQ(contents(sent[2]),
              (std::vector<std::string>{"user: second one", "assistant: You said: second one", "user: third"}));
    // Five messages: two earlier exchanges plus the new "/help me".
    EXPECT_EQ(sent[3]["messages"].size(), 5u);
    EXPECT_EQ(sent[3]["max_tokens"], 1024);
    // The first request's first message has no "system" field.
    EXPECT_FALSE(sent[0]["messages"][0].contains("system"));
}

// "/more" sends a continuation request with the cut-off answer in its history. The continuation is
// merged into that same assistant message, so the next turn carries "Once upon a time" as one
// answer. The leading " \n" of the next answer is not shown, and "/exit" stops reading, so "not
// read" is never sent.
TEST(TerminalChat, MoreContinuesACutOffAnswer) {
    CliFixture cli;
    cli.install("m");
    auto log = cli.dir / "requests.jsonl";
    auto const cut = stream({{{"content", "Once upon"}}, {{"finish_reason", "length"}}});
    // The continuation's leading blank belongs between the two parts, on screen and in the history.
    auto const rest = stream({{{"content", " a time"}}, {{"finish_reason", "stop"}}});
    auto const next = stream({{{"content", " \nnext answer"}}, {{"finish_reason", "stop"}}});
    cli.set_script(core::Json{{"request_log", log.string()}, {"chat", {cut, rest, next}}}.dump());
    auto got = cli.run({"--model", "m", "chat"}, "tell\n/more\nnext\n/exit\nnot read\n");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "Once upon\n(The answer was cut off at the length limit. Type /more to continue it.)\n"
                       " a time\n"
                       "next answer\n\n");
    auto sent = cli_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 3u);
    auto const prompt = "user: Continue your previous answer exactly where it stopped, without repeating anything.";
    EXPECT_EQ(contents(sent[1]), (std::vector<std::string>{"user: tell", "assistant: Once upon", prompt}));
    EXPECT_EQ(contents(sent[2]), (std::vector<std::string>{"user: tell", "assistant: Once upon a time", "user: next"}));
}

// A reply that is only a think block shows nothing visible, and a 400 "exceed_context_size_error"
// reports the token counts from its body. Neither turn is kept in the history, so the third
// request carries only "user: three".
TEST(TerminalChat, DroppedTurnsLeaveTheConversationAsItWas) {
    CliFixture cli;
    cli.install("m");
    auto log = cli.dir / "requests.jsonl";
    auto const thinking_only = stream({{{"content", "<think>hmm</think>\n"}}, {{"finish_reason", "stop"}}});
    core::Json const overflow = {{"status", 400},
                                 {"body", core::Json{{"error",
                                                      {{"type", "exceed_context_size_error"},
                                                       {"message", "request exceeds the available context size"},
                                                       {"n_prompt_tokens", 5000},
                                                       {"n_ctx", 2048}}}}
                                              .dump()}};
    auto const answer = stream({{{"content", "fine"}}, {{"finish_reason", "stop"}}});
    cli.set_script(core::Json{{"request_log", log.string()}, {"chat", {thinking_only, overflow, answer}}}.dump());
    auto got = cli.run({"--model", "m", "chat"}, "one\ntwo\nthree\n");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "\n(The model returned no visible answer, so this turn was not kept. Try asking again.)\n"
                       "\n(This message does not fit the model's memory, even with the older messages left out: "
                       "runtime error: the text is too long for the model's context window (5000 tokens for a "
                       "2048-token context). Send a shorter one, or /new to start over.)\n"
                       "fine\n\n");
    auto sent = cli_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(contents(sent[2]), std::vector<std::string>{"user: three"});
}

// A positional argument after "chat" is a usage error followed by the help text. With no model
// given or chosen, chat refuses to start.
TEST(TerminalChat, StartAndInputFailures) {
    CliFixture cli;
    cli.install("m");
    auto const help = help_text();
    auto extra = cli.run({"chat", "m"});
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.err, "error [invalid_input]: invalid input: chat takes no arguments but --model <model-id>, got "
                         "m\n\n" +
                             help + "\n");
    auto unchosen = cli.run({"chat"}, "hi\n");
    EXPECT_EQ(unchosen.err, "error [invalid_input]: invalid input: no model is chosen yet; start with: "
                            "quelvarn-desktop chat --model <model-id>\n");

    // The model chosen in the window is loaded when none runs.
    cli.select("m");
    // A final line without a newline is still answered.
    auto chosen = cli.run({"chat"}, "from the settings");
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.out, "You said: from the settings\n\n");

    // The first line is answered before the invalid byte ends the run with an io error, so "never"
    // is not sent.
    auto broken = cli.run({"chat"}, "fine\nbad \xff byte\nnever\n");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "You said: fine\n");
    EXPECT_EQ(broken.err, "error [io]: io error: cannot read stdin: stream did not contain valid UTF-8\n");

    // One character over the 32000 limit is refused.
    auto too_long = cli.run({"chat"}, std::string(32001, 'x') + "\n");
    EXPECT_EQ(too_long.err, "error [invalid_input]: invalid input: message must be at most 32000 characters\n");
}

// tmux runs the chat on a real terminal: the banner and the prompt show, and Ctrl-D ends it cleanly.
TEST(TerminalChat, InteractiveOnATerminal) {
    std::filesystem::path const tmux = "/usr/bin/tmux";
    // Skips the test when tmux is absent from this path.
    if (!core::is_executable_file(tmux))
        GTEST_SKIP() << "tmux is not installed";
    CliFixture cli;
    cli.install("m");
    // Clears TMUX for the test so the tmux commands below do not see any enclosing session.
    quelvarn::test::ScopedEnv outside_tmux("TMUX", nullptr);
    // The process id gives each run its own tmux server socket.
    auto const socket = fmt::format("quelvarn-chat-{}", ::getpid());
    auto run_tmux = [&](std::vector<std::string> args) {
        // `-f /dev/null` keeps any user tmux configuration out of the test.
        args.insert(args.begin(), {"-L", socket, "-f", "/dev/null"});
        auto ran = platform::run_and_collect(tmux, args);
        // A failed tmux call yields an empty screen, so `screen_shows` simply keeps polling until
        // the deadline.
        return ran ? ran->output : std::string();
    };
    // After chat exits, the shell prints its status, and the sleep keeps the pane open so "exit=…"
    // can still be captured.
    auto const command = fmt::format("'{}' --data-dir '{}' --model m chat; echo \"exit=$?\"; sleep 60",
                                     QUELVARN_DESKTOP_BINARY, cli.data().string());
    run_tmux({"new-session", "-d", "-x", "160", "-y", "40", "-s", "chat", command});
    // The pane is read without the blanks that end its lines.
    auto screen_shows = [&](std::string_view part) {
        // Polls the pane every 100 ms until `kPatience` runs out, then reports the last screen it
        // saw.
        auto const deadline = std::chrono::steady_clock::now() + quelvarn::test::kPatience;
        std::string screen;
        while (std::chrono::steady_clock::now() < deadline) {
            screen = run_tmux({"capture-pane", "-p", "-t", "chat"});
            if (screen.find(part) != std::string::npos)
                return testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return testing::AssertionFailure() << "waited for " << part << " on:\n" << screen;
    };
    EXPECT_TRUE(screen_shows("Chat with m. The conversation is kept in memory only and is not written to disk.\n"
                             "Type /help for the commands. End with /exit or Ctrl-D.\n\n>"));
    run_tmux({"send-keys", "-t", "chat", "good morning", "Enter"});
    EXPECT_TRUE(screen_shows("> good morning\nYou said: good morning\n\n>"));
    // Ctrl-D at the prompt ends input, and the chat should exit with status 0.
    run_tmux({"send-keys", "-t", "chat", "C-d"});
    EXPECT_TRUE(screen_shows("\nexit=0"));
    // Stops this run's private tmux server, which also ends the sleeping pane.
    run_tmux({"kill-server"});
}

} // namespace
} // namespace quelvarn::desktop::cli
