#include <agent/tools.h>

#include <gtest/gtest.h>

#include <agent/redaction.h>
#include <agent/search.h>
#include <core/fd.h>

#include "fake_documents.h"
#include "granted_folder.h"

using namespace quelvarn;
using namespace quelvarn::agent;
namespace fs = std::filesystem;

namespace {

using Tools = agent_test::GrantedFolder;

std::string numbered_lines(int from, int to) {
    std::string text;
    for (int line = from; line <= to; ++line)
        text += "line " + std::to_string(line) + "\n";
    return text;
}

} // namespace

TEST(ToolNames, InOrder) {
    EXPECT_EQ(tool_name(tool_of(ListDirectoryCall{})), "list_directory");
    EXPECT_EQ(tool_name(tool_of(ReadTextFileCall{})), "read_text_file");
    EXPECT_EQ(tool_name(tool_of(ExtractDocumentTextCall{})), "extract_document_text");
    EXPECT_EQ(tool_name(tool_of(AnswerCall{})), "answer");
    EXPECT_EQ(truncate_output("abc\u00e9", 4), "abc\u00e9");
    EXPECT_EQ(truncate_output("abc\u00e9", 3), "abc\n\u2026 (truncated to fit)");
}

TEST(Citations, Forms) {
    EXPECT_EQ(format_citation({12, 40, std::nullopt, "g", "a.rs"}), "a.rs:12-40");
    EXPECT_EQ(format_citation({7, 7, std::nullopt, "g", "a.rs"}), "a.rs:7");
    EXPECT_EQ(format_citation({7, std::nullopt, std::nullopt, "g", "a.rs"}), "a.rs:7");
    EXPECT_EQ(format_citation({std::nullopt, std::nullopt, std::nullopt, "g", "a.rs"}), "a.rs");
    EXPECT_EQ(format_citation({1, 2, 3, "g", "a.pdf"}), "a.pdf \u2014 page 3");
}

TEST_F(Tools, ListDirectory) {
    write("b.txt", "12345");
    write("a/x.txt", "x");
    fs::create_symlink(root() / "b.txt", root() / "link");
    auto other = make_folder("other");
    quelvarn::test::write_text_file(other / "z.md", "");
    m_registry->replace({{"g1", root()}, {"g2", other}});

    auto both = execute_tool(registry(), ListDirectoryCall{" . "}, question_run_limits());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->tool, "list_directory");
    EXPECT_EQ(both->text, "a/\nb.txt (5 bytes)\nz.md (0 bytes)");
    EXPECT_TRUE(both->sources.empty());

    auto sub = execute_tool(registry(), ListDirectoryCall{(root() / "a").string()}, question_run_limits());
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->text, "x.txt (1 bytes)");

    make_folder("proj/links-only");
    fs::create_symlink("/etc", root() / "links-only/etc");
    EXPECT_EQ(execute_tool(registry(), ListDirectoryCall{"links-only"}, question_run_limits())->text,
              "The folder is empty.");
    EXPECT_EQ(execute_tool(registry(), ListDirectoryCall{"/etc"}, question_run_limits()).error(),
              Refusal::outside_grant());
    m_registry->replace({});
    EXPECT_EQ(execute_tool(registry(), ListDirectoryCall{""}, question_run_limits()).error(), Refusal::outside_grant());
}

TEST_F(Tools, ReadTextFileWindows) {
    write("notes.txt", numbered_lines(1, 500));
    struct Case {
        std::optional<std::uint64_t> from;
        std::optional<std::uint64_t> to;
        std::string first_line;
        std::size_t lines;
        std::uint64_t source_from;
        std::uint64_t source_to;
    };
    Case const cases[] = {
        {10, 20, "10: line 10", 11, 10, 20},
        {0, 3, "1: line 1", 3, 1, 3},
        {10, std::nullopt, "10: line 10", 400, 10, 409},
        {10, 5, "", 0, 10, 10},
        {499, 900, "499: line 499", 2, 499, 500},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.value_or(0) << "-" << c.to.value_or(0));
        auto output = execute_tool(registry(), ReadTextFileCall{c.from, c.to, "notes.txt"}, question_run_limits());
        ASSERT_TRUE(output.has_value());
        auto lines = output->text.empty() ? 0 : std::ranges::count(output->text, '\n') + 1;
        EXPECT_EQ(static_cast<std::size_t>(lines), c.lines);
        EXPECT_EQ(output->text.substr(0, c.first_line.size()), c.first_line);
        EXPECT_EQ(output->sources,
                  (std::vector<SourceRef>{{c.source_from, c.source_to, std::nullopt, "g1", "notes.txt"}}));
        EXPECT_FALSE(output->redacted);
    }
}

TEST_F(Tools, ReadTextFileBoundsAndSecrets) {
    auto limits = question_run_limits();
    write("big.log", std::string(9437184, 'x'));
    auto big = execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, "big.log"}, limits);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(refusal_message(big.error()),
              "that path could not be inspected: big.log is 9437184 bytes, larger than the 8388608 byte limit");

    write("bin.dat", std::string("text\n\0zero\n", 11));
    EXPECT_EQ(execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, "bin.dat"}, limits).error(),
              Refusal::not_an_ordinary_file());
    // A PDF is binary even when no zero byte is in it, and whatever window is asked for.
    write("manual.pdf", "%PDF-1.4\n1 0 obj\n<< /Author (Jane) >>\nendobj\n");
    auto pdf = execute_tool(registry(), ReadTextFileCall{3, std::nullopt, "manual.pdf"}, limits);
    ASSERT_FALSE(pdf.has_value()) << pdf->text;
    EXPECT_EQ(pdf.error(), Refusal::not_an_ordinary_file());
    write("notes.md", "see %PDF-1.4\n");
    EXPECT_EQ(execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, "notes.md"}, limits)->text,
              "1: see %PDF-1.4");

    write(".env", "NAME=x\r\nGITHUB_TOKEN=ghp_abcdefgh1234\n");
    auto env = execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, ".env"}, limits);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->text, "1: NAME=x\n2: GITHUB_TOKEN=" + std::string(SECRET_MASK));
    EXPECT_TRUE(env->redacted);

    // The excerpt budget stops after the line that reaches it.
    limits.excerpt_chars = 15;
    write("notes.txt", numbered_lines(1, 9));
    auto budget = execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, "notes.txt"}, limits);
    ASSERT_TRUE(budget.has_value());
    EXPECT_EQ(budget->text, "1: line 1\n2: line 2\n3: line 3");
}

TEST_F(Tools, InspectCode) {
    write("lib.rs", "#[derive(Debug)]\npub struct A\n");
    auto output = execute_tool(registry(), InspectCodeCall{"lib.rs"}, question_run_limits());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "2: [struct] pub struct A");
    EXPECT_EQ(output->sources, (std::vector<SourceRef>{{std::nullopt, std::nullopt, std::nullopt, "g1", "lib.rs"}}));

    write("comments.py", "// fn hidden()\n# def hidden():\n*  class Hidden\n#\n\n");
    EXPECT_EQ(execute_tool(registry(), InspectCodeCall{"comments.py"}, question_run_limits())->text,
              "comments.py defines nothing Quelvarn recognises as a symbol.");

    write("app.js", "export function go() {}\r\n  app.get('/x', h)\nconst secret = \"fn x\"\n\xff fn y\nfn z\n");
    auto js = execute_tool(registry(), InspectCodeCall{"app.js"}, question_run_limits());
    ASSERT_TRUE(js.has_value());
    EXPECT_EQ(js->text, "1: [function] export function go() {}\n2: [route] app.get('/x', h)\n3: [function] "
                        "const secret = \"" +
                            std::string(SECRET_MASK) + "\"");
    EXPECT_TRUE(js->redacted);

    auto limits = question_run_limits();
    limits.max_hits = 1;
    EXPECT_EQ(execute_tool(registry(), InspectCodeCall{"app.js"}, limits)->text,
              "1: [function] export function go() {}");

    // The lines of a key block that are no symbols still end it.
    write("sign.js", "export const KEY = `-----BEGIN PRIVATE KEY-----\nMIIEvgIBADANBgkqhkiG9w0B\n"
                     "-----END PRIVATE KEY-----`;\n\nexport function sign(data) {}\nclass Signer {}\n");
    EXPECT_EQ(execute_tool(registry(), InspectCodeCall{"sign.js"}, question_run_limits())->text,
              "1: [export] export const KEY = `" + std::string(SECRET_MASK) +
                  "\n5: [function] export function sign(data) {}\n6: [class] class Signer {}");
}

// Test fixtures keep a private key in strings or comments: the block ends at its END boundary there,
// so the file's later lines read, search and resolve as usual; a block with no END hides the rest.
// Each fixture's line after its block holds "sign".
TEST_F(Tools, AKeyBlockEndsWhereItsEndBoundaryStands) {
    std::string const M(SECRET_MASK);
    struct Case {
        std::string_view name;
        std::string text;
        std::string read;    // what reading shows
        std::string symbols; // what resolving lists
    };
    Case const cases[] = {
        {"fixture.py",
         "KEY = (\"-----BEGIN RSA PRIVATE KEY-----\\n\"\n        \"MIIEpSECRET\\n\"\n"
         "        \"-----END RSA PRIVATE KEY-----\\n\")\ndef sign(data):\n    password = \"x\"\n",
         "1: KEY = (\"" + M + "\n2: " + M + "\n3: " + M + "\n4: def sign(data):\n5:     password = \"" + M + "\"",
         "4: [function] def sign(data):"},
        {"fixture.c",
         "static const char *key =\n    \"-----BEGIN PRIVATE KEY-----\\n\"\n    \"MIIEvSECRET\\n\"\n"
         "    \"-----END PRIVATE KEY-----\\n\";\nstruct signer { int n; };\n",
         "1: static const char *key =\n2:     \"" + M + "\n3: " + M + "\n4: " + M + "\n5: struct signer { int n; };",
         "5: [struct] struct signer { int n; };"},
        {"fixture.go",
         "const key = \"-----BEGIN EC PRIVATE KEY-----\\n\" +\n\t\"MHcCSECRET\\n\" +\n"
         "\t\"-----END EC PRIVATE KEY-----\\n\"\n\ntype Signer struct {}\n",
         "1: const key = \"" + M + "\n2: " + M + "\n3: " + M + "\n4: \n5: type Signer struct {}",
         "5: [struct] type Signer struct {}"},
        {"fixture.sh",
         "# -----BEGIN OPENSSH PRIVATE KEY-----\n# b3BlSECRET\n# -----END OPENSSH PRIVATE KEY-----\n"
         "function sign_release() {\n",
         "1: # " + M + "\n2: " + M + "\n3: " + M + "\n4: function sign_release() {",
         "4: [function] function sign_release() {"},
        // No END: the rest of the file stays hidden.
        {"cut.py", "KEY = \"-----BEGIN RSA PRIVATE KEY-----\\n\"\n\"MIIESECRET\"\ndef sign():\n",
         "1: KEY = \"" + M + "\n2: " + M + "\n3: " + M, "3: [function] " + M},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write(std::string(c.name), c.text);
        auto read = execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, std::string(c.name)},
                                 question_run_limits());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->text, c.read);
        auto symbols = execute_tool(registry(), InspectCodeCall{std::string(c.name)}, question_run_limits());
        ASSERT_TRUE(symbols.has_value());
        EXPECT_EQ(symbols->text, c.symbols);
        SearchRequest request;
        request.content = "sign";
        request.name = std::string(c.name);
        auto const found = search_grants(registry(), registry().generation(), request, question_run_limits(), {});
        ASSERT_EQ(found.hits.size(), 1u);
        ASSERT_EQ(found.hits[0].lines.size(), 1u);
        // The symbol's line, as resolving shows it after its number and kind.
        EXPECT_EQ(found.hits[0].lines[0].text, c.symbols.substr(c.symbols.find("] ") + 2));
        std::filesystem::remove(root() / c.name);
    }
}

TEST_F(Tools, ExtractDocumentText) {
    agent_test::FakeDocuments documents;
    auto limits = question_run_limits();
    write("three.pdf", "page one\f \fpage three token=abc");
    auto pdf = execute_tool(registry(), ExtractDocumentTextCall{"three.pdf"}, limits, &documents);
    ASSERT_TRUE(pdf.has_value());
    EXPECT_EQ(pdf->text, "[page 1]\npage one\n\n[page 3]\npage three token=" + std::string(SECRET_MASK) + "\n\n");
    EXPECT_TRUE(pdf->redacted);
    ASSERT_EQ(pdf->sources.size(), 2u);
    EXPECT_EQ(pdf->sources[1], (SourceRef{std::nullopt, std::nullopt, 3, "g1", "three.pdf"}));
    // The reader is told the tool's budget, so the pages after it are never rendered.
    EXPECT_EQ(documents.page_characters, limits.excerpt_chars);

    write("scan.pdf", " \f\n");
    auto scan = execute_tool(registry(), ExtractDocumentTextCall{"scan.pdf"}, limits, &documents);
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().detail, "scan.pdf has no text layer. It is probably a scan, and Quelvarn does not do "
                                   "optical character recognition.");

    // A PDF that cannot be read page by page falls back to the whole-text reader, from the start.
    write("broken.pdf", "broken but readable");
    auto fallback = execute_tool(registry(), ExtractDocumentTextCall{"broken.pdf"}, limits, &documents);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->text, "broken but readable");
    EXPECT_EQ(fallback->sources,
              (std::vector<SourceRef>{{std::nullopt, std::nullopt, std::nullopt, "g1", "broken.pdf"}}));

    // The text comes from the file that was checked, even when another takes its name before the read.
    write("swapped.pdf", "the checked text");
    documents.before_read = [&] {
        write("impostor.pdf", "another text");
        fs::rename(root() / "impostor.pdf", root() / "swapped.pdf");
    };
    auto swapped = execute_tool(registry(), ExtractDocumentTextCall{"swapped.pdf"}, limits, &documents);
    ASSERT_TRUE(swapped.has_value());
    EXPECT_EQ(swapped->text, "[page 1]\nthe checked text\n\n");
    documents.before_read = nullptr;

    write("empty.md", "");
    EXPECT_EQ(execute_tool(registry(), ExtractDocumentTextCall{"empty.md"}, limits, &documents).error(),
              Refusal::unreachable("empty.md is empty"));

    limits.excerpt_chars = 10;
    write("long.md", "0123456789abcdef");
    EXPECT_EQ(execute_tool(registry(), ExtractDocumentTextCall{"long.md"}, limits, &documents)->text,
              "0123456789\n\u2026 (truncated to fit)");
}

TEST_F(Tools, UnbuiltToolsGiveEmptyOutputs) {
    for (ToolCall call : {ToolCall{FindFilesCall{}}, ToolCall{SearchTextCall{}}, ToolCall{SummarizeDocumentCall{}},
                          ToolCall{CompareDocumentsCall{}}, ToolCall{AnswerCall{"x"}}}) {
        auto output = execute_tool(registry(), call, question_run_limits());
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->tool, tool_name(tool_of(call)));
        EXPECT_TRUE(output->text.empty());
        EXPECT_TRUE(output->sources.empty());
    }
}

TEST_F(Tools, PreviewOfNameOnlyHits) {
    write("a.txt", numbered_lines(1, 100));
    write("b.txt", "password: hunter2\n");
    std::vector<SearchHit> hits(3);
    hits[0].relative_path = "a.txt";
    hits[1].relative_path = "missing.txt";
    hits[2].relative_path = "b.txt";
    preview_name_only_hits(registry(), hits, question_run_limits());
    ASSERT_EQ(hits[0].lines.size(), 80u);
    EXPECT_EQ(hits[0].lines[79], (LineMatch{"line 80", 80, false}));
    EXPECT_TRUE(hits[1].lines.empty());
    EXPECT_EQ(hits[2].lines, (std::vector<LineMatch>{{"password: " + std::string(SECRET_MASK), 1, true}}));

    std::vector<SearchHit> many(11);
    for (auto& hit : many)
        hit.relative_path = "a.txt";
    preview_name_only_hits(registry(), many, question_run_limits());
    EXPECT_TRUE(many[0].lines.empty());
}

// Reading stops between lines once a stop is requested; a stop raised before a preview started (for an
// earlier question) does not end it.
TEST_F(Tools, AStopRequestEndsAReadBetweenLines) {
    write("long.txt", numbered_lines(1, 300));
    int asked = 0;
    auto stopped = execute_tool(registry(), ReadTextFileCall{std::nullopt, std::nullopt, "long.txt"},
                                question_run_limits(), nullptr, [&] { return ++asked > 5; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(refusal_message(stopped.error()),
              "that path could not be inspected: long.txt: the agent was stopped before the file was read");

    StopFlag stop;
    stop.raise();
    auto const cancel = stop_raised_from_now(stop);
    auto preview = agent_preview(registry(), "long.txt", 1, 2, cancel);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->text, "1: line 1\n2: line 2");
    stop.raise();
    EXPECT_FALSE(agent_preview(registry(), "long.txt", 1, 2, cancel).has_value());

    std::vector<SearchHit> hits(2);
    hits[0].relative_path = "long.txt";
    hits[1].relative_path = "long.txt";
    preview_name_only_hits(registry(), hits, question_run_limits(), [] { return true; });
    EXPECT_TRUE(hits[0].lines.empty() && hits[1].lines.empty());
}

TEST_F(Tools, AgentPreviewAnswersJson) {
    write("notes.txt", "token: abc\nsecond\n");
    auto preview = agent_preview(registry(), "notes.txt", 1, 1);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(core::dump_compact(tool_output_json(*preview)),
              R"({"tool":"read_text_file","text":"1: token: )" + std::string(SECRET_MASK) +
                  R"(","sources":[{"grantId":"g1","path":"notes.txt","fromLine":1,"toLine":1,"page":null}],)"
                  R"("redacted":true})");
    auto outside = agent_preview(registry(), "/etc/hostname", std::nullopt, std::nullopt);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(refusal_command_error(outside.error()),
              (core::CommandError{"agent.outside_grant", "that path is outside every folder you granted"}));
}
