/*
 * Tests run_document_command and its report helpers against FakeProgram, a scripted set of
 * services for the runtime status, the stored interface language, the model's generate call and
 * the progress writer. Each test builds a FakeProgram and passes its services() to
 * run_document_command with an argument vector such as {"read", path}. It then checks the returned
 * report, the captured progress text and the GenerationRequests the command sent. Refusals are
 * compared as whole CoreError values. Reports that contain elapsed seconds go through
 * without_seconds first, so timing never changes the result.
 */
#include <documents/document_command.h>

#include <regex>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

using namespace quelvarn::documents;
using quelvarn::core::CoreError;
using quelvarn::llama::GenerationEvent;
using quelvarn::llama::GenerationRequest;
using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

namespace {

// Scripted services: a ready model (or none), stored settings in one language, answers in turn.
struct FakeProgram {
    // When false, runtime_status reports Idle instead of Ready; the refusal cases expect summarize
    // and ask to stop there before any pass is written.
    bool model_ready = true;
    quelvarn::storage::Language language = quelvarn::storage::Language::En;
    // Answers are handed out in call order: call n returns answers[n-1], and once the list runs
    // out every later call repeats the last entry, so the single default answer serves any number
    // of passes.
    std::vector<std::string> answers = {"An answer."};
    // Every request is recorded in call order, so tests can check request ids, the model id, the
    // messages and the system text the command built.
    std::vector<GenerationRequest> requests;
    // Everything the command writes through write_progress is appended here; the refusal cases
    // expect it to stay empty, which shows no pass began.
    std::string progress;

    // The callbacks capture this, so the FakeProgram must outlive every use of the returned
    // services; each test keeps it on the stack across the whole command.
    DocumentCommandServices services() {
        DocumentCommandServices services;
        services.runtime_status = [this]() -> quelvarn::llama::RuntimeStatus {
            if (!model_ready)
                return quelvarn::llama::runtime_state::Idle{};
            quelvarn::llama::LoadedModel model;
            model.model_id = "m";
            // 1024 is the context length the three_chunks document is sized against.
            model.context_length = 1024;
            return quelvarn::llama::runtime_state::Ready{model};
        };
        services.interface_language = [this]() -> quelvarn::core::Result<quelvarn::storage::Language> {
            return language;
        };
        services.model.generate = [this](GenerationRequest request,
                                         quelvarn::llama::GenerationEventSink const& on_event)
            -> quelvarn::core::Result<quelvarn::llama::GenerationStats> {
            requests.push_back(request);
            // The index is taken after push_back, so it is never negative: with four answers,
            // calls 1 to 4 read indexes 0 to 3, and with one answer every call reads index 0.
            on_event(
                GenerationEvent::token(request.request_id, answers[std::min(requests.size(), answers.size()) - 1]));
            return quelvarn::llama::GenerationStats{};
        };
        // Text is appended with no separator, because each progress line already ends in its own
        // newline.
        services.write_progress = [this](std::string_view text) { progress += text; };
        return services;
    }
};

// Three paragraphs that make three chunks at a 1024-token context.
std::string three_chunks() {
    // Three 1000-character paragraphs with a blank line between them; the summarize test expects
    // them to come back as three chunks.
    return std::string(1000, 'a') + "\n\n" + std::string(1000, 'b') + "\n\n" + std::string(1000, 'c') + "\n";
}

// Replaces a seconds value with one decimal place by S, e.g. "seconds:  12.3\n" becomes "seconds:
// S\n"; the two spaces must match the report's alignment or nothing is replaced.
std::string without_seconds(std::string const& report) {
    return std::regex_replace(report, std::regex("seconds:  [0-9]+\\.[0-9]\n"), "seconds:  S\n");
}

} // namespace

// The read report gives the file name, format label and counts of the normalised text: the
// trailing newline is dropped, leaving 11 characters and 2 words.
TEST(DocumentCommand, ReadShowsWhatWasRead) {
    TempDir dir;
    write_text_file(dir / "notes.txt", "Hello world\n");
    FakeProgram program;
    auto got = run_document_command({"read", (dir / "notes.txt").string()}, program.services());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(*got, "--- notes.txt ---\nformat:     txt\ncharacters: 11\nwords:      2\ntokens:     ~3 (estimate from "
                    "length, not a tokenizer count)\ntruncated:  false\n--- first 400 characters ---\nHello world");

    // 399 ASCII letters and then two two-byte letters: the preview keeps the first 400 characters,
    // so it ends after the first é, halfway through the byte run, without splitting it.
    write_text_file(dir / "long.md", std::string(399, 'x') + "\u00e9\u00e9tail");
    auto preview = run_document_command({"read", (dir / "long.md").string()}, program.services());
    ASSERT_TRUE(is_ok(preview));
    EXPECT_TRUE(preview->ends_with("---\n" + std::string(399, 'x') + "\u00e9")) << *preview;
    // The .md extension gives the short label "md", not the JSON name.
    EXPECT_NE(preview->find("format:     md\n"), std::string::npos);
}

// The expected errors show the order of checks: a path must be present, the file is read before
// the command name is judged (a missing file gives the I/O error even for "frob"), and a missing
// model is reported before a missing question.
TEST(DocumentCommand, Refusals) {
    TempDir dir;
    write_text_file(dir / "notes.txt", "Hello world\n");
    auto const notes = (dir / "notes.txt").string();
    struct Case {
        std::vector<std::string> args;
        bool model_ready;
        CoreError want;
    };
    Case const cases[] = {
        {{}, true, CoreError::invalid_input("a document path is required")},
        {{"read"}, true, CoreError::invalid_input("a document path is required")},
        {{"frob", notes}, true, CoreError::invalid_input("unknown document command: frob")},
        {{"frob", (dir / "none.txt").string()},
         true,
         CoreError::io("cannot read none.txt: No such file or directory (os error 2)")},
        {{"summarize", notes},
         false,
         CoreError::runtime("no model is loaded, so Quelvarn cannot work on a document yet")},
        {{"ask", notes}, false, CoreError::runtime("no model is loaded, so Quelvarn cannot work on a document yet")},
        {{"ask", notes}, true, CoreError::invalid_input("type a question about the document first")},
        {{"translate", notes, " "}, true, CoreError::invalid_input("choose a language to translate into first")},
    };
    // Each case gets a fresh FakeProgram, so the progress text and recorded requests of one case
    // cannot leak into the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want.text);
        FakeProgram program;
        program.model_ready = c.model_ready;
        auto got = run_document_command(c.args, program.services());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(program.progress, "");
    }
}

// Three chunks give three map passes plus one reduce call, so four requests. The reduce answer
// comes back with its surrounding white space trimmed.
TEST(DocumentCommand, SummarizeReportsPassesAndTheCombinedAnswer) {
    TempDir dir;
    write_text_file(dir / "long.txt", three_chunks());
    FakeProgram program;
    program.answers = {"one", "two", "three", "  The combined answer.\n"};
    auto got = run_document_command({"summarize", (dir / "long.txt").string()}, program.services());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(program.progress, "pass 1 of 3\npass 2 of 3\npass 3 of 3\n");
    EXPECT_EQ(without_seconds(*got),
              "--- long.txt: summarize ---\nchunks:   3 (3 sent)\ncoverage: documents.coverage.multi_pass\ncomplete: "
              "true\nescaped:  false (a fence marker inside the document was neutralised)\naddressed-to-ai: false "
              "(heuristic warning for the reader, not a verdict)\nseconds:  S\n--- result ---\nThe combined answer.");
    ASSERT_EQ(program.requests.size(), 4u);
    // Map passes are numbered from cli-0, and the combining call is cli-reduce; the reduce prompt
    // quotes each pass answer as "Part n: ...".
    EXPECT_EQ(program.requests[0].request_id, "cli-0");
    EXPECT_EQ(program.requests[3].request_id, "cli-reduce");
    EXPECT_EQ(program.requests[0].model_id, "m");
    EXPECT_NE(program.requests[3].messages[0].content.find("Part 1: one"), std::string::npos);
}

// The question words are joined with single spaces. Only one of the three chunks is sent, so the
// report shows partial coverage and complete: false. The German setting adds a German-language
// instruction to the end of the system prompt.
TEST(DocumentCommand, AskJoinsTheWordsAndFollowsTheInterfaceLanguage) {
    TempDir dir;
    write_text_file(dir / "long.txt", three_chunks());
    FakeProgram program;
    program.language = quelvarn::storage::Language::De;
    auto got =
        run_document_command({"ask", (dir / "long.txt").string(), "what", "is", "the", "total"}, program.services());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(program.progress, "pass 1 of 1\n");
    ASSERT_EQ(program.requests.size(), 1u);
    auto const& request = program.requests[0];
    EXPECT_NE(request.messages[0].content.find("about the quoted document: what is the total\n"), std::string::npos);
    EXPECT_TRUE(request.options.system->ends_with(" Antworte auf Deutsch."));
    EXPECT_NE(got->find("chunks:   3 (1 sent)\ncoverage: documents.coverage.partial\ncomplete: false\n"),
              std::string::npos)
        << *got;
}

// The report trims the answer ("\n answer \n" becomes "answer") and prints seconds to one decimal
// place, so 12.345 becomes 12.3.
TEST(DocumentCommand, TaskReportAndNames) {
    DocumentTaskOutcome outcome{"\n answer \n", coverage::Complete{1}, 1, 1, true, true, false};
    EXPECT_EQ(document_task_report({"n.txt", "translate", 12.345}, outcome),
              "--- n.txt: translate ---\nchunks:   1 (1 sent)\ncoverage: documents.coverage.complete\ncomplete: "
              "true\nescaped:  true (a fence marker inside the document was neutralised)\naddressed-to-ai: true "
              "(heuristic warning for the reader, not a verdict)\nseconds:  12.3\n--- result ---\nanswer");
    // An invalid byte in the file name becomes U+FFFD rather than failing, and a path with no file
    // name, such as "/", falls back to "document".
    EXPECT_EQ(document_display_name("dir/bad\xff.txt"), "bad\uFFFD.txt");
    EXPECT_EQ(document_display_name("/"), "document");
    EXPECT_EQ(pass_progress_line(2, 8), "pass 2 of 8\n");
}
