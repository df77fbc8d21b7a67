// The document library and document task runs through the headless harness, with the scripted
// stand-in server serving a model: records, plans, the documents://task event streams, cancelling,
// a crash mid-pass and the checks before a run.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <documents/task_plan.h>
#include <test_support/eventually.h>

#include "runtime_harness_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;
using desktop::runtime_fixture::err_of;
using desktop::runtime_fixture::keys_of;
using desktop::runtime_fixture::ok_of;
using quelvarn::test::HarnessSession;
using quelvarn::test::write_text_file;

// One answer of the stand-in: these pieces, then the end.
Json answer(std::vector<std::string> const& pieces) {
    // Builds the scripted reply for one chat request: each piece becomes its own content event in
    // the given order, and a closing stop event ends the reply, so answer({"All ", "of it."})
    // yields three events.
    auto events = Json::array();
    for (auto const& piece : pieces)
        events.push_back({{"content", piece}});
    events.push_back({{"finish_reason", "stop"}});
    return {{"events", events}};
}

// Wraps the answers as the "chat" list, which is consumed one answer per request in order; the
// request log path is added only when a non-empty path is passed.
std::string script_of(std::vector<Json> const& answers, std::filesystem::path const& log = {}) {
    Json script = {{"chat", answers}};
    if (!log.empty())
        script["request_log"] = log.string();
    return script.dump();
}

// Couples a data folder that has model m1 installed with a running harness over that folder; the
// session is set only when the harness starts, and the constructor's EXPECT reports a failed
// start.
struct DocumentsSession {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    std::optional<HarnessSession> session;

    explicit DocumentsSession(std::string const& script)
        : folder(script.c_str()) {
        folder.install("m1");
        auto started = HarnessSession::start(folder.data());
        EXPECT_TRUE(is_ok(started));
        if (started)
            session.emplace(std::move(*started));
    }

    HarnessSession& harness() { return *session; }

    // Starting the runtime with m1 is what lets the plan and run commands pass their model check;
    // because this ASSERT sits in a void helper, a failure returns from load() only, not from the
    // calling test.
    void load() { ASSERT_TRUE(ok_of(harness(), "start_runtime", {{"modelId", "m1"}}).is_object()); }

    std::string open(std::filesystem::path const& path) {
        // Yields the id of the opened document, or an empty string when the reply has no id.
        return ok_of(harness(), "open_document", {{"path", path.string()}}).value("id", "");
    }

    // A document of `chunks` paragraphs that each fill one whole chunk of a summary.
    std::filesystem::path document_of_chunks(std::string const& name, std::size_t chunks) {
        // The probe document exists only to get a plan, whose context_length is that of the loaded
        // model, so this helper needs load() first: with no model the plan command fails.
        auto const probe = folder.dir / "probe.txt";
        write_text_file(probe, "probe");
        auto const plan = ok_of(harness(), "plan_document_task", {{"documentId", open(probe)}, {"task", "summarize"}});
        documents::DocumentTaskInput input;
        input.name = name;
        input.language = "en";
        input.context_length = plan.value("context_length", 0u);
        // Each paragraph gets four characters per budgeted content token, with a floor of 400; for
        // example, a content budget of 1000 tokens gives paragraphs of 4000 characters, and a
        // budget of 50 still gives 400.
        auto const size = std::max<std::uint64_t>(4ull * documents::task_budget(input).content_tokens, 400);
        std::string text;
        for (std::size_t i = 0; i < chunks; ++i)
            text += std::string(size, static_cast<char>('a' + i)) + "\n\n";
        auto const path = folder.dir / name;
        write_text_file(path, text);
        return path;
    }

    // The events of one run up to its final one (some may have come before the command's answer).
    std::vector<OrderedJson> run_events(std::string const& run_id) {
        auto of_run = [&](OrderedJson const& line) {
            return line.value("event", "") == "documents://task" && line["payload"]["run_id"] == run_id;
        };
        auto is_final = [&](OrderedJson const& line) {
            if (!of_run(line))
                return false;
            auto const kind = line["payload"]["kind"];
            return kind == "finished" || kind == "cancelled" || kind == "failed";
        };
        // Reads further only when no final event of this run has been seen, since that event can
        // arrive before the command's reply; waiting for it again would block on a line that never
        // comes.
        if (std::ranges::none_of(harness().lines(), is_final)) {
            EXPECT_TRUE(is_ok(harness().read_until(is_final)));
        }
        std::vector<OrderedJson> events;
        // Collects the payloads of this run from every line read so far, in the order they
        // arrived.
        for (auto const& line : harness().lines())
            if (of_run(line))
                events.push_back(line["payload"]);
        return events;
    }
};

// Turns events into labels for comparison; a pass gets its index appended, as in "pass 2", while
// every other kind is just its name.
std::vector<std::string> kinds_of(std::vector<OrderedJson> const& events) {
    std::vector<std::string> kinds;
    for (auto const& event : events)
        kinds.push_back(event["kind"].get<std::string>() +
                        (event["kind"] == "pass" ? " " + std::to_string(event["index"].get<int>()) : ""));
    return kinds;
}

std::size_t lines_in(std::filesystem::path const& path) {
    // A missing file yields 0, because the stream fails before the first getline.
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

TEST(DocumentsThroughHarness, OpenListCloseAndPlan) {
    DocumentsSession s("{}");
    auto& harness = s.harness();
    write_text_file(s.folder.dir / "notes.txt", "Hello world\n");
    // The document is opened through a symlink; the reply's name is "notes.txt", so the name comes
    // from the link's target and not from the link.
    std::filesystem::create_symlink(s.folder.dir / "notes.txt", s.folder.dir / "link.txt");

    auto const opened = ok_of(harness, "open_document", {{"path", (s.folder.dir / "link.txt").string()}});
    EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"id", "name", "format", "size_bytes", "characters", "words",
                                                         "estimated_tokens", "state", "opened_at"}));
    EXPECT_EQ(opened["name"], "notes.txt");
    std::string const id = opened["id"];
    // A bare file name is refused; only full paths open a document.
    EXPECT_EQ(err_of(harness, "open_document", {{"path", "notes.txt"}}).dump(),
              R"({"code":"invalid_input","message":"invalid input: a document is opened by its full path"})");
    auto listed = ok_of(harness, "list_documents");
    ASSERT_EQ(listed.size(), 1u);
    // The listed entry is identical to the reply of open_document.
    EXPECT_EQ(listed[0], opened);

    // Planning never loads a model.
    EXPECT_EQ(err_of(harness, "plan_document_task", {{"documentId", id}, {"task", "summarize"}}).dump(),
              R"({"code":"runtime","message":"runtime error: no model is loaded, so Quelvarn cannot work on a )"
              R"(document yet"})");
    // Loading after the failed plan shows that planning itself never starts a model.
    s.load();
    auto const plan = ok_of(harness, "plan_document_task", {{"documentId", id}, {"task", "ask"}});
    EXPECT_EQ(keys_of(plan),
              (std::vector<std::string>{"document_id", "task", "context_length", "estimated_tokens", "chunk_count",
                                        "passes", "coverage", "coverage_key", "document_truncated"}));
    // A one-line file fits in a single chunk, so coverage is complete with one chunk.
    EXPECT_EQ(plan["coverage"].dump(), R"({"coverage":"complete","chunks":1})");
    EXPECT_EQ(plan["task"], "ask");
    // An unknown task name is refused, and the err value is a plain string.
    EXPECT_TRUE(err_of(harness, "plan_document_task", {{"documentId", id}, {"task", "shout"}}).is_string());

    // Closing a document answers null; a second close of the same id gives not_found, and the list
    // is empty again.
    EXPECT_TRUE(ok_of(harness, "close_document", {{"id", id}}).is_null());
    EXPECT_EQ(err_of(harness, "close_document", {{"id", id}}).dump(),
              R"({"code":"not_found","message":"not found: document )" + id + R"("})");
    EXPECT_EQ(ok_of(harness, "list_documents"), OrderedJson::array());
}

TEST(DocumentsThroughHarness, ChecksBeforeARun) {
    DocumentsSession s("{}");
    auto& harness = s.harness();
    write_text_file(s.folder.dir / "notes.txt", "Hello world\n");
    auto const id = s.open(s.folder.dir / "notes.txt");
    // Returns only the message of the error, so each check compares one sentence.
    auto run = [&](std::string const& task, std::string const& input) {
        return err_of(harness, "run_document_task",
                      {{"request", {{"documentId", id}, {"task", task}, {"input", input}}}})["message"];
    };
    // With no model and none selected, the missing model comes before the missing question.
    EXPECT_EQ(run("ask", " "), "runtime error: no model is loaded, so Quelvarn cannot work on a document yet");
    s.load();
    // A question of only spaces and a newline counts as no question at all.
    EXPECT_EQ(run("ask", " \n"), "invalid input: type a question about the document first");
    EXPECT_EQ(run("translate", ""), "invalid input: choose a language to translate into first");
    // An id that was never opened is reported as not found once the model check has passed.
    EXPECT_EQ(err_of(harness, "run_document_task",
                     {{"request", {{"documentId", "doc-0"}, {"task", "summarize"}}}})["message"],
              "not found: document doc-0");
    // A null input is refused with a plain-string err value, unlike the code and message objects
    // of the other checks.
    EXPECT_TRUE(
        err_of(harness, "run_document_task", {{"request", {{"documentId", id}, {"task", "ask"}, {"input", nullptr}}}})
            .is_string());
    // Cancelling a run id that does not exist reports the run, not the document, as not found.
    EXPECT_EQ(err_of(harness, "cancel_document_task", {{"runId", "run-0"}})["message"],
              "not found: document run run-0");
}

TEST(DocumentsThroughHarness, ANineChunkSummaryStreamsOnlyTheCombiningCall) {
    // Nine answers are scripted; the ninth, in two pieces, is the one the test sees streamed as
    // tokens.
    DocumentsSession s(script_of({answer({"Part summary."}), answer({"Part summary."}), answer({"Part summary."}),
                                  answer({"Part summary."}), answer({"Part summary."}), answer({"Part summary."}),
                                  answer({"Part summary."}), answer({"Part summary."}), answer({"All ", "of it."})}));
    auto& harness = s.harness();
    s.load();
    auto const id = s.open(s.document_of_chunks("nine.txt", 9));
    auto const started =
        ok_of(harness, "run_document_task", {{"request", {{"documentId", id}, {"task", "summarize"}}}});
    EXPECT_EQ(keys_of(started), (std::vector<std::string>{"run_id", "plan"}));
    std::string const run_id = started["run_id"];
    EXPECT_TRUE(run_id.starts_with("run-"));
    // The plan reports nine chunks but eight passes, matching the eight chunks the finished
    // coverage says were used.
    EXPECT_EQ(started["plan"]["chunk_count"], 9);
    EXPECT_EQ(started["plan"]["passes"], 8);

    auto const events = s.run_events(run_id);
    // Token events appear only after pass 8, and there are exactly two of them, one per piece of
    // the last scripted answer, so the earlier answers are not streamed.
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"started", "pass 1", "pass 2", "pass 3", "pass 4", "pass 5",
                                                          "pass 6", "pass 7", "pass 8", "token", "token", "finished"}));
    EXPECT_EQ(events.front().dump(),
              R"({"kind":"started","run_id":")" + run_id + R"(","document_id":")" + id + R"(","passes":8})");
    // Index 9 is the first token: it follows started and the eight pass events.
    EXPECT_EQ(events[9]["text"], "All ");
    auto const& finished = events.back();
    EXPECT_EQ(keys_of(finished),
              (std::vector<std::string>{"kind", "run_id", "document_id", "text", "coverage", "coverage_key",
                                        "fence_was_escaped", "looks_like_injection"}));
    EXPECT_EQ(finished["text"], "All of it.");
    // Using eight of nine chunks makes the coverage partial, with a fraction below one and the
    // matching translation key.
    EXPECT_EQ(finished["coverage"]["coverage"], "partial");
    EXPECT_EQ(finished["coverage"]["chunks_used"], 8);
    EXPECT_EQ(finished["coverage"]["chunks_total"], 9);
    EXPECT_LT(finished["coverage"]["fraction"].get<double>(), 1.0);
    EXPECT_EQ(finished["coverage_key"], "documents.coverage.partial");
    // Once a run has finished, its id can no longer be cancelled.
    EXPECT_EQ(err_of(harness, "cancel_document_task", {{"runId", run_id}})["code"], "not_found");
}

// A summary of three chunks whose second pass stalls at the server, started and waited for until that
// pass's request is there (however long a busy machine takes to send it).
struct StalledSummary {
    quelvarn::test::TempDir logs;
    // The log path is built from logs, so logs must be declared first; s follows both because its
    // script names the log.
    std::filesystem::path const log = logs / "requests.jsonl";
    DocumentsSession s;
    std::string id;
    std::string run_id;

    StalledSummary()
        : s(script_of({answer({"First part."}), {{"events", Json::array({{{"content", "half"}}, {{"stall", true}}})}}},
                      log)) {
        s.load();
        id = s.open(s.document_of_chunks("three.txt", 3));
        run_id = ok_of(s.harness(), "run_document_task", {{"request", {{"documentId", id}, {"task", "summarize"}}}})
                     .value("run_id", "");
        // Two lines in the request log mean the second pass's request has reached the server,
        // which is the point the tests cancel or exit from.
        EXPECT_TRUE(quelvarn::test::eventually([&] { return lines_in(log) >= 2; }, quelvarn::test::kPatience));
    }
};

TEST(DocumentsThroughHarness, CancellingDuringTheSecondPassKeepsTheFirstAnswer) {
    StalledSummary stalled;
    auto& harness = stalled.s.harness();
    auto const& run_id = stalled.run_id;
    // The pass 2 event may already have been read while waiting on the log, so lines already seen
    // are checked before reading more.
    ASSERT_TRUE(is_ok(harness.seen_or_read_until([&](OrderedJson const& line) {
        return line.value("event", "") == "documents://task" && line["payload"]["kind"] == "pass" &&
               line["payload"]["index"] == 2;
    })));
    // Exactly two requests: the stalled second pass is in flight and no third one has been sent.
    ASSERT_EQ(lines_in(stalled.log), 2u);
    // Closing the document does not touch the run's own copy.
    EXPECT_TRUE(ok_of(harness, "close_document", {{"id", stalled.id}}).is_null());
    // Cancelling a live run answers null; its final event then arrives on the event stream.
    EXPECT_TRUE(ok_of(harness, "cancel_document_task", {{"runId", run_id}}).is_null());
    auto const events = stalled.s.run_events(run_id);
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"started", "pass 1", "pass 2", "cancelled"}));
    // The cancelled event still carries the first pass's answer as its text.
    EXPECT_EQ(events.back()["text"], "First part.");
    // No further request is sent after the cancel.
    EXPECT_EQ(lines_in(stalled.log), 2u);
    EXPECT_EQ(err_of(harness, "cancel_document_task", {{"runId", run_id}})["code"], "not_found");
}

// The exit cancels a run that waits on the server and waits for its thread: the run's last event is out
// before the harness ends, and the harness ends cleanly.
TEST(DocumentsThroughHarness, EndingTheInputDuringARunCancelsItBeforeTheExit) {
    StalledSummary stalled;
    // finish() ends the harness input while the second pass is stalled.
    auto outcome = stalled.s.harness().finish();
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_EQ(outcome->status, 0) << outcome->error_output;
    auto const events = outcome->events("documents://task");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["run_id"], stalled.run_id);
    EXPECT_EQ(events.back()["kind"], "cancelled") << events.back().dump();
    EXPECT_EQ(events.back()["text"], "First part.");
}

TEST(DocumentsThroughHarness, TwoRunsAtOnceKeepTheirOwnStreams) {
    // The script is empty, yet each short document still produces a single-pass run that streams
    // tokens and finishes.
    DocumentsSession s("{}");
    auto& harness = s.harness();
    s.load();
    write_text_file(s.folder.dir / "one.txt", "One.\n");
    write_text_file(s.folder.dir / "two.txt", "Two.\n");
    std::vector<std::string> run_ids;
    for (auto const* name : {"one.txt", "two.txt"})
        run_ids.push_back(ok_of(harness, "run_document_task",
                                {{"request", {{"documentId", s.open(s.folder.dir / name)}, {"task", "summarize"}}}})
                              .value("run_id", ""));
    ASSERT_NE(run_ids[0], run_ids[1]);
    // Counts the final event of any run; a line of another event maps to a null kind, which
    // matches none of the three names.
    auto is_final = [](OrderedJson const& line) {
        auto const kind = line.value("event", "") == "documents://task" ? line["payload"]["kind"] : OrderedJson();
        return kind == "finished" || kind == "failed" || kind == "cancelled";
    };
    // Reads until both runs have ended, in whichever order they finish.
    while (std::ranges::count_if(harness.lines(), is_final) < 2)
        ASSERT_TRUE(is_ok(harness.read_until(is_final)));
    for (auto const& run_id : run_ids) {
        std::vector<OrderedJson> events;
        for (auto const& line : harness.lines())
            if (line.value("event", "") == "documents://task" && line["payload"]["run_id"] == run_id)
                events.push_back(line["payload"]);
        // At least started, one pass, one token and finished are expected for each run, checked
        // only against its own run id.
        ASSERT_GE(events.size(), 4u) << run_id;
        EXPECT_EQ(events.front()["kind"], "started");
        EXPECT_EQ(events.front()["passes"], 1);
        // A single-pass plan has total 1, and the pass event carries exactly these four fields in
        // this order.
        EXPECT_EQ(events[1].dump(), R"({"kind":"pass","run_id":")" + run_id + R"(","index":1,"total":1})");
        EXPECT_EQ(events[2]["kind"], "token");
        EXPECT_EQ(events.back()["kind"], "finished");
        EXPECT_EQ(events.back()["coverage_key"], "documents.coverage.complete");
    }
}

TEST(DocumentsThroughHarness, AServerCrashEndsTheRunWithOneFailure) {
    // The second answer sends "half" and then the server crashes mid-reply.
    Json crash = {{"events", Json::array({{{"content", "half"}}, {{"crash", true}}})}};
    DocumentsSession s(script_of({answer({"First part."}), crash}));
    auto& harness = s.harness();
    s.load();
    auto const id = s.open(s.document_of_chunks("three.txt", 3));
    std::string const run_id =
        ok_of(harness, "run_document_task", {{"request", {{"documentId", id}, {"task", "summarize"}}}})["run_id"];
    auto const events = s.run_events(run_id);
    // The crash gives exactly one failed event after pass 2, with no token events before it.
    EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"started", "pass 1", "pass 2", "failed"}));
    auto const& failed = events.back();
    // A failed event has a code and a message but no partial text.
    EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"kind", "run_id", "code", "message"}));
    // The harness is finished so that its error output, which holds the failure log line, can be
    // searched.
    auto outcome = harness.finish();
    ASSERT_TRUE(is_ok(outcome));
    auto const& log = outcome->error_output;
    auto const at = log.find("quelvarn_desktop::documents: a document task failed run_id=" + run_id +
                             " task=Summarize code=" + failed["code"].get<std::string>() + " context_length=");
    ASSERT_NE(at, std::string::npos) << log;
    // The log line runs up to the next newline; with none, find gives npos and substr takes the
    // rest of the output.
    auto const line = log.substr(at, log.find('\n', at) - at);
    // Spaces on both sides of " chunks=3 " and " passes=3 " keep a longer number such as 30 from
    // matching.
    for (auto const* field : {" document_chars=", " chunks=3 ", " passes=3 ", " detail="})
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
}

} // namespace
} // namespace quelvarn::desktop::commands
