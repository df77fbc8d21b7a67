/*
 * Tests the PDF worker child process and the parsing of what it prints. pdf_result_from_output
 * finds the first reply-prefixed line among other output and decodes its JSON.
 * decode_written_pages is a faster path for replies the worker itself wrote, and is checked here
 * to agree with the general decoder. run_pdf_worker_with spawns any program under a time limit, so
 * shell scripts stand in for the worker to cover exit statuses, signals, timeouts, large replies
 * and held pipes. The remaining tests run the test worker on generated PDFs, by path or open
 * descriptor, and check previews, usage errors, the child's resource limits and user-facing
 * messages.
 */
#include <documents/pdf_worker.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <test_support/eventually.h>
#include <test_support/temp_dir.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/text.h>
#include <documents/document_text.h>
#include <platform/current_exe.h>
#include <platform/subprocess.h>

#include "fixtures/pdf_fixture.h"
#include "fixtures/test_worker.h"

using namespace quelvarn::documents;
using quelvarn::core::LogCapture;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;
using namespace std::chrono_literals;

namespace {

using Pages = std::vector<std::string>;

// Wraps a page list as a successful result, for short expectations.
PdfResult pages(Pages list) {
    return list;
}

// What the parser returns for anything it cannot use: ReaderGaveUp with no detail.
PdfResult gave_up() {
    return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
}

// Runs a shell script as the worker, so each test controls what the child prints and how it ends.
// The limit is ten seconds unless a test sets a shorter one.
PdfResult script_worker(std::string const& script, std::chrono::milliseconds limit = 10s) {
    return run_pdf_worker_with("/bin/sh", {"-c", script}, limit);
}

// Renders either kind of result as a string so that mismatches print readably; the failure kind
// appears as its number.
std::string describe(PdfResult const& result) {
    if (auto const* failure = std::get_if<PdfFailure>(&result))
        return "failure " + std::to_string(static_cast<int>(failure->kind)) + " " + failure->detail;
    return testing::PrintToString(std::get<Pages>(result));
}

// A well-formed reply with one page, reused by the cases below.
constexpr std::string_view kReply = R"(QUELVARN-PDF-REPLY {"pages":["p1"],"failure":null})";

} // namespace

TEST(WorkerOutput, PicksAndDecodesTheReplyLine) {
    struct Case {
        std::string output;
        PdfResult want;
    };
    std::string const reply(kReply);
    // Noise before the reply is skipped, and only the first reply counts. A CR, spaces or tabs
    // before the line end are allowed, but other trailing text or a lone CR is not. The JSON must
    // be an object with usable fields: neither pages nor failure, duplicate keys, an unknown kind
    // or Unreadable without a detail all give up. Unknown keys are ignored, a failure beats pages,
    // and ill-formed UTF-8 becomes U+FFFD.
    Case const cases[] = {
        {"\n" + reply + "\n", pages({"p1"})},
        {"warning: odd font\nmore noise\n" + reply + "\n", pages({"p1"})},
        {"\n" + reply + "\nQUELVARN-PDF-REPLY {\"pages\":[\"second\"],\"failure\":null}\n", pages({"p1"})},
        {"\n" + reply + "\r\n", pages({"p1"})},
        {"\n" + reply + " \t\n", pages({"p1"})},
        {"\n" + reply, pages({"p1"})},
        {"\n" + reply + " trailing\n", gave_up()},
        {"\n" + reply + "\r", gave_up()},
        {"\nQUELVARN-PDF-REPLY [\"p1\"]\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":\"p1\",\"failure\":null}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[1],\"failure\":null}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"a\"],\"failure\":{\"kind\":\"timed_out\"}}\n",
         PdfFailure{PdfFailure::Kind::TimedOut, {}}},
        {"\nQUELVARN-PDF-REPLY {\"pages\":null,\"failure\":null}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"a\"],\"pages\":[\"b\"]}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"a\"],\"extra\":{\"x\":1}}\n", pages({"a"})},
        {"\nQUELVARN-PDF-REPLY {\"failure\":{\"kind\":\"exploded\"}}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"failure\":{\"detail\":null,\"kind\":\"reader_gave_up\"}}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"failure\":{\"kind\":\"reader_gave_up\",\"detail\":\"x\"}}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"failure\":{\"detail\":\"bad xref\",\"kind\":\"unreadable\"}}\n",
         PdfFailure{PdfFailure::Kind::Unreadable, "bad xref"}},
        {"\nQUELVARN-PDF-REPLY {\"failure\":{\"kind\":\"unreadable\"}}\n", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"\xff\"],\"failure\":null}\n", pages({"\uFFFD"})},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[],\"failure\":null}\n", pages({})},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"a\",\"\"],\"failure\":null}\n", pages({"a", ""})},
        // Escapes, surrogate pairs in either case of hex digits, and what the reader refuses in them.
        {R"(QUELVARN-PDF-REPLY {"pages":["\"\\\/\b\f\n\r\t\u0041\u00e9\u00C9\ud83d\ude00\uD83D\uDE00\u0000"],"failure":null})",
         pages({std::string("\"\\/\b\f\n\r\tAéÉ😀😀") + '\0'})},
        {R"(QUELVARN-PDF-REPLY {"pages":["\ud83d"],"failure":null})", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["\ude00"],"failure":null})", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["\ud83d\u0041"],"failure":null})", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["\x"],"failure":null})", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["\u00g1"],"failure":null})", gave_up()},
        {"QUELVARN-PDF-REPLY {\"pages\":[\"tab\tinside\"],\"failure\":null}", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["a" ,"b"],"failure":null})", pages({"a", "b"})},
        {R"(QUELVARN-PDF-REPLY {"pages":["a",],"failure":null})", gave_up()},
        {R"(QUELVARN-PDF-REPLY {"pages":["unterminated],"failure":null})", gave_up()},
        {"\nQUELVARN-PDF-REPLY {\"pages\":[\"\xED\xA0\x80\"],\"failure\":null}\n", pages({"\uFFFD\uFFFD\uFFFD"})},
        {"", gave_up()},
        {"QUELVARN-PDF-REPLY", gave_up()},
    };
    // Both sides go through describe, so a wrong kind or detail shows up in the failure text.
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.output));
        EXPECT_EQ(describe(pdf_result_from_output(c.output)), describe(c.want));
        // Where the fast reading of a written reply takes a line, the general reader agrees with it.
        auto const json = std::string_view(c.output).substr(std::min(c.output.find('{'), c.output.size()));
        // The fast reader may decline a line, and then nothing is compared. When it accepts one,
        // the general reader on the lossily decoded line must give the same pages and no failure.
        if (auto const fast = decode_written_pages(json.substr(0, json.find('\n')))) {
            auto const general = decode_worker_reply(quelvarn::core::lossy_utf8(json.substr(0, json.find('\n'))));
            ASSERT_TRUE(general && general->pages && !general->failure);
            EXPECT_EQ(*general->pages, *fast);
        }
    }
    // The worker's own replies take the fast reading.
    for (auto const& text : {std::string("plain"), std::string("\"quoted\"\n\x01 Grüße 😀"), std::string()}) {
        // For a prefix of P characters and a line of L, the JSON starts at 1 + P and is L - 2 - P
        // long, dropping the leading newline, the prefix and the final newline.
        auto const line = worker_reply_line(std::vector<std::string>{text, text});
        auto const fast =
            decode_written_pages(line.substr(1 + kPdfReplyPrefix.size(), line.size() - 2 - kPdfReplyPrefix.size()));
        ASSERT_TRUE(fast.has_value()) << line;
        EXPECT_EQ(*fast, (Pages{text, text}));
    }
    // The decoder tells "both null" apart from "undecodable"; the caller treats both as giving up.
    auto const both_null = decode_worker_reply(R"({"pages":null})");
    ASSERT_TRUE(both_null.has_value());
    EXPECT_FALSE(both_null->pages || both_null->failure);
}

TEST(PdfWorkerChild, ScriptWorkersCoverTheProtocol) {
    // Noise lines and CRLF framing around the reply still yield the two pages.
    auto printed =
        script_worker(R"(echo "noise"; printf '\r\nQUELVARN-PDF-REPLY {"pages":["a","b"],"failure":null}\r\n')");
    EXPECT_EQ(describe(printed), describe(pages({"a", "b"})));

    {
        LogCapture capture;
        // A clean exit with no reply gives up, but logs no warning.
        auto silent = script_worker("exit 0");
        EXPECT_EQ(describe(silent), describe(gave_up()));
        EXPECT_FALSE(capture.contains("the PDF worker did not finish cleanly"));
    }

    struct Case {
        std::string script;
        std::string_view status;
    };
    // A nonzero exit discards even a valid reply, and a child killed by a signal gives up too.
    // Both log a warning whose status field names the exit code or the signal.
    Case const failing[] = {
        {"printf '\\nQUELVARN-PDF-REPLY {\"pages\":[\"a\"],\"failure\":null}\\n'; exit 1", "exit status 1"},
        {"kill -9 $$", "killed by signal 9 (SIGKILL)"},
    };
    for (auto const& c : failing) {
        SCOPED_TRACE(c.script);
        LogCapture warnings;
        EXPECT_EQ(describe(script_worker(c.script)), describe(gave_up()));
        auto const warning = warnings.find("the PDF worker did not finish cleanly");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->level, quelvarn::core::LogLevel::Warn);
        EXPECT_EQ(warning->target, "quelvarn_documents::pdf");
        ASSERT_NE(warning->field("status"), nullptr);
        EXPECT_EQ(*warning->field("status"), c.status);
    }
}

TEST(PdfWorkerChild, ALargeReplyDoesNotDeadlock) {
    // The reply is 1,048,576 bytes, more than a pipe's buffer usually holds, so the caller has to
    // drain output while the child runs or both would wait forever.
    auto result = script_worker(R"(printf '\nQUELVARN-PDF-REPLY {"pages":["'; head -c 1048576 /dev/zero | tr '\0' a; )"
                                R"(printf '"],"failure":null}\n')");
    auto const* got = std::get_if<Pages>(&result);
    ASSERT_NE(got, nullptr) << describe(result);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().size(), 1'048'576u);
}

TEST(PdfWorkerChild, AChildStillRunningAtTheLimitIsKilled) {
    LogCapture capture;
    auto const started = std::chrono::steady_clock::now();
    // exec makes sleep the child process itself, so the kill at the one-second limit reaches the
    // process that holds the pipe.
    auto result = script_worker("exec sleep 600", 1s);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(describe(result), describe(PdfFailure{PdfFailure::Kind::TimedOut, {}}));
    EXPECT_LT(elapsed, quelvarn::test::kPatience);
    auto const warning = capture.find("stopped a PDF worker that ran too long");
    ASSERT_TRUE(warning.has_value());
    // The warning reports the limit in whole seconds.
    EXPECT_EQ(*warning->field("seconds"), "1");
}

TEST(PdfWorkerChild, SomethingHoldingThePipeAfterTheChildEndsDoesNotHangTheCaller) {
    quelvarn::test::TempDir dir;
    auto const holder = dir / "holder";
    auto const started = std::chrono::steady_clock::now();
    // The reply is kept and the caller goes at the limit (long enough for a loaded machine to start the
    // shell), not when the pipe's holder ends.
    auto result = script_worker(fmt::format(R"(sleep 600 & echo $! > '{}'; )"
                                            R"(printf '\nQUELVARN-PDF-REPLY {{"pages":["kept"],"failure":null}}\n')",
                                            holder.string()),
                                3s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, quelvarn::test::kPatience);
    EXPECT_EQ(describe(result), describe(pages({"kept"})));
    // The background sleep wrote its pid to the file and is killed here so it does not outlive the
    // test; atoi gives 0 for an empty file, hence the pid > 0 guard.
    if (auto const pid = std::atoi(quelvarn::test::read_text_file(holder).c_str()); pid > 0)
        ::kill(pid, SIGKILL);
}

TEST(PdfWorkerChild, AProgramThatCannotStart) {
    LogCapture capture;
    // A program that cannot be executed counts as Unreadable, with the spawn error in both the
    // detail and the warning's error field.
    auto result = run_pdf_worker_with("/nonexistent/quelvarn-desktop", {"x"}, 1s);
    EXPECT_EQ(describe(result),
              describe(PdfFailure{PdfFailure::Kind::Unreadable,
                                  "the PDF reader could not be started: No such file or directory (os error 2)"}));
    auto const warning = capture.find("could not start the PDF worker");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(*warning->field("error"), "No such file or directory (os error 2)");
}

TEST(PdfWorkerChild, TheWorkerRoleReadsRealPdfs) {
    fixtures::use_test_pdf_worker();
    TempDir dir;
    write_text_file(dir / "three.pdf", fixtures::make_pdf({"First page", "Second page", "Third page"}));
    auto result = run_pdf_worker(dir / "three.pdf", PdfMode::Pages);
    auto const* got = std::get_if<Pages>(&result);
    ASSERT_NE(got, nullptr) << describe(result);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_NE((*got)[2].find("Third page"), std::string::npos);

    // Opened before the path is removed; reading through the descriptor must give the same pages
    // as reading the path.
    auto fd = quelvarn::core::open_fd(dir / "three.pdf", O_RDONLY);
    ASSERT_TRUE(is_ok(fd));
    // The child reads the open file (its descriptor 3), not whatever the path names now.
    std::filesystem::remove(dir / "three.pdf");
    auto through_fd = run_pdf_worker(fd->get(), PdfMode::Pages);
    EXPECT_EQ(describe(through_fd), describe(result));

    write_text_file(dir / "two.pdf", fixtures::make_pdf({"Alpha", "Beta"}));
    // read_pdf_text takes the path and a display name and returns one text holding both pages.
    auto text = read_pdf_text(dir / "two.pdf", "two.pdf");
    ASSERT_TRUE(is_ok(text));
    EXPECT_NE(text->find("Alpha"), std::string::npos);
    EXPECT_NE(text->find("Beta"), std::string::npos);
}

// Only the start of a long PDF is kept, so only the pages that hold it are rendered: a document of
// ten thousand pages is read in about the time of a few hundred.
TEST(PdfWorkerChild, ALongPdfIsReadOnlyUpToTheKeptText) {
    fixtures::use_test_pdf_worker();
    std::vector<std::string> lines;
    for (int line = 10; line < 60; ++line)
        lines.push_back(fmt::format("Line {} of every page: the quick brown fox jumps over the lazy dog again", line));
    TempDir dir;
    write_text_file(dir / "long.pdf", fixtures::make_repeated_page_pdf(10'000, lines));

    auto result = run_pdf_worker(dir / "long.pdf", PdfMode::Text);
    auto const* got = std::get_if<Pages>(&result);
    ASSERT_NE(got, nullptr) << describe(result);
    ASSERT_EQ(got->size(), 1u);
    std::size_t pages_sent = 0;
    for (auto at = got->front().find("Line 10 of"); at != std::string::npos;
         at = got->front().find("Line 10 of", at + 1))
        ++pages_sent;
    // About 3,700 characters a page: the kept text ends on page 540 or so.
    EXPECT_GT(pages_sent, 500u);
    EXPECT_LT(pages_sent, 600u);

    // read_document on the same PDF reports it truncated at exactly the kept limit.
    auto document = read_document(dir / "long.pdf");
    ASSERT_TRUE(is_ok(document));
    EXPECT_TRUE(document->truncated);
    EXPECT_EQ(document->characters, kMaxDocumentCharacters);

    // Pages with a budget stop at the page that meets it, through the open file as well.
    auto fd = quelvarn::core::open_fd(dir / "long.pdf", O_RDONLY);
    ASSERT_TRUE(is_ok(fd));
    // Six pages give about 22,200 characters, under the 24,000 budget; the seventh meets it, so
    // seven pages come back.
    auto pages = run_pdf_worker(fd->get(), PdfMode::Pages, 24'000);
    auto const* taken = std::get_if<Pages>(&pages);
    ASSERT_NE(taken, nullptr) << describe(pages);
    EXPECT_EQ(taken->size(), 7u); // about 3,700 characters a page

    // The preview's worker stops at the same page and counts the same kept text.
    auto preview = preview_document(dir / "long.pdf");
    ASSERT_TRUE(is_ok(preview));
    EXPECT_EQ(preview->document.characters, document->characters);
    EXPECT_EQ(preview->document.words, document->words);
    EXPECT_TRUE(preview->document.truncated);
    // The preview's token estimate matches estimate_tokens on the full read's kept text.
    EXPECT_EQ(preview->estimated_tokens, estimate_tokens(document->text));
}

TEST(WorkerOutput, PreviewReplies) {
    // The start text holds quotes, a tab, a newline and non-ASCII letters, so the round trip
    // through worker_preview_line covers escaping.
    PdfPreview const preview{"\"Gr\u00fc\u00dfe\"\n\tK\u00f6ln \U0001F600", 2'000'000, 41, 2'100'000, true};
    // Noise before the line is skipped, as with page replies.
    EXPECT_EQ(pdf_preview_from_output("noise\n" + worker_preview_line(preview)), PdfPreviewResult(preview));
    // The worker's failure reply reads as that failure.
    PdfFailure const unreadable{PdfFailure::Kind::Unreadable, "bad xref"};
    EXPECT_EQ(pdf_preview_from_output(worker_reply_line(unreadable)), PdfPreviewResult(unreadable));

    PdfPreviewResult const gave_up_preview = PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    auto const valid = R"("preview":{"start":"a","characters":1,"words":1,"weight":1,"truncated":false})";
    // Each of these gives up: trailing text, a page reply where a preview is wanted, a missing,
    // negative or wrongly typed field, a preview that is not an object, or an unknown failure kind
    // even beside a valid preview.
    std::string const cases[] = {
        "",
        fmt::format("QUELVARN-PDF-REPLY {{{}}} trailing", valid),
        R"(QUELVARN-PDF-REPLY {"pages":["a"],"failure":null})",
        R"(QUELVARN-PDF-REPLY {"preview":{"start":"a","characters":1,"words":1,"weight":1},"failure":null})",
        R"(QUELVARN-PDF-REPLY {"preview":{"start":"a","characters":-1,"words":1,"weight":1,"truncated":false}})",
        R"(QUELVARN-PDF-REPLY {"preview":{"start":1,"characters":1,"words":1,"weight":1,"truncated":false}})",
        R"(QUELVARN-PDF-REPLY {"preview":{"start":"a","characters":1,"words":"1","weight":1,"truncated":false}})",
        R"(QUELVARN-PDF-REPLY {"preview":{"start":"a","characters":1,"words":1,"weight":1,"truncated":0}})",
        R"(QUELVARN-PDF-REPLY {"preview":"a","failure":null})",
        fmt::format(R"(QUELVARN-PDF-REPLY {{{},"failure":{{"kind":"exploded"}}}})", valid),
    };
    for (auto const& output : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(pdf_preview_from_output(output), gave_up_preview);
    }
    // A failure wins over a preview.
    EXPECT_EQ(
        pdf_preview_from_output(fmt::format(R"(QUELVARN-PDF-REPLY {{{},"failure":{{"kind":"timed_out"}}}})", valid)),
        PdfPreviewResult(PdfFailure{PdfFailure::Kind::TimedOut, {}}));
    // The failure key may be absent; a valid preview on its own is accepted.
    EXPECT_EQ(pdf_preview_from_output(fmt::format("QUELVARN-PDF-REPLY {{{}}}", valid)),
              PdfPreviewResult(PdfPreview{"a", 1, 1, 1, false}));
}

TEST(PdfWorkerChild, UsageErrors) {
    for (auto const& args : {std::vector<std::string>{"__quelvarn-pdf-worker"},
                             std::vector<std::string>{"__quelvarn-pdf-worker", "html", "/tmp/x.pdf"},
                             std::vector<std::string>{"__quelvarn-pdf-worker", "text"}}) {
        // Missing arguments or an unknown mode exit with status 2, a usage line on standard error
        // and nothing on standard output.
        auto ran = quelvarn::platform::run_and_collect(fixtures::test_pdf_worker(), args);
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->status.code_or_minus_one(), 2);
        EXPECT_EQ(ran->error, "usage: __quelvarn-pdf-worker text|pages|preview <path>\n");
        EXPECT_EQ(ran->output, "");
    }
}

// A worker blocked on opening a FIFO: its limits can be read while it waits.
TEST(PdfWorkerChild, TheWorkerLimitsItself) {
    TempDir dir;
    auto const fifo = dir / "stuck.pdf";
    // Opening a FIFO for reading blocks until a writer appears, which keeps the worker alive while
    // its limits are read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto child = quelvarn::platform::Subprocess::spawn(
        {fixtures::test_pdf_worker(), {"__quelvarn-pdf-worker", "text", fifo.string()}, {}});
    ASSERT_TRUE(child.has_value());
    auto const limits_path = "/proc/" + std::to_string(child->pid()) + "/limits";
    std::string limits;
    // The limits may be set a little after spawn, so the file is polled until the CPU line shows
    // 100.
    quelvarn::test::eventually(
        [&] {
            std::ifstream in(limits_path);
            limits.assign(std::istreambuf_iterator<char>(in), {});
            return limits.find("Max cpu time              100") != std::string::npos;
        },
        quelvarn::test::kPatience);
    // The soft and hard CPU limits are both 100 seconds.
    EXPECT_NE(limits.find("Max cpu time              100                  100"), std::string::npos) << limits;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The address-space cap of 2147483648 bytes in both columns is checked only in builds without
    // address or thread sanitizers.
    EXPECT_NE(limits.find("Max address space         2147483648           2147483648"), std::string::npos) << limits;
#endif
    // Kills and reaps the child, which is still blocked on the FIFO.
    child->kill_and_reap();
}

// The slot is empty in a fresh process, so the PDF is read right here.
TEST(PdfWorkerInProcess, WithoutAnExecutableThePdfIsReadHere) {
    // The threadsafe style runs the statement in a freshly started copy of the test binary, so
    // nothing has been remembered there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    write_text_file(dir / "three.pdf", fixtures::make_pdf({"First page", "Second page", "Third page"}));
    // The child exits 0 only if no executable was remembered and all three pages were read in that
    // process.
    EXPECT_EXIT(
        {
            bool const empty = !quelvarn::platform::remembered_exe().has_value();
            auto result = run_pdf_worker(dir / "three.pdf", PdfMode::Pages);
            auto const* got = std::get_if<Pages>(&result);
            std::exit(empty && got && got->size() == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PdfFailureMessage, UserTexts) {
    struct Case {
        PdfFailure failure;
        std::string_view want;
    };
    Case const cases[] = {
        {{PdfFailure::Kind::Unreadable, "PDF file is damaged"}, "r.pdf could not be read: PDF file is damaged"},
        {{PdfFailure::Kind::ReaderGaveUp, {}},
         "r.pdf is malformed badly enough that its reader gave up. A PDF exported again from its source application "
         "usually works."},
        {{PdfFailure::Kind::TimedOut, {}},
         "r.pdf took longer than 90 seconds to read and was abandoned. It may be malformed, or simply too complex."},
    };
    // Unreadable puts its detail after the file name, and the other kinds have fixed texts; all
    // three come back as InvalidInput errors.
    for (auto const& c : cases) {
        auto const error = pdf_failure_message(c.failure, "r.pdf");
        EXPECT_EQ(error.kind, quelvarn::core::ErrorKind::InvalidInput);
        EXPECT_EQ(error.text, c.want);
    }
}
