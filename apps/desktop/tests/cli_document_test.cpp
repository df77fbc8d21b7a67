// The `document` words of the built program: what a read shows, and a summary on the scripted
// stand-in server with its progress lines, result block and the requests the server received.

#include <gtest/gtest.h>

#include <documents/task_plan.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;

TEST(DocumentCli, ReadShowsWhatWasReadAndRefusalsAreErrors) {
    CliFixture cli;
    quelvarn::test::write_text_file(cli.dir / "notes.txt", "Hello world\n");
    auto read = cli.run({"document", "read", (cli.dir / "notes.txt").string()});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "--- notes.txt ---\nformat:     txt\ncharacters: 11\nwords:      2\ntokens:     ~3 (estimate "
                        "from length, not a tokenizer count)\ntruncated:  false\n--- first 400 characters ---\nHello "
                        "world\n");

    quelvarn::test::write_text_file(cli.dir / "n.rtf", "{\\rtf1}");
    auto refused = cli.run({"document", "read", (cli.dir / "n.rtf").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error [unsupported]: unsupported: .rtf is not a format Quelvarn reads. It reads .txt, "
                           ".md, .docx and .pdf.\n");

    // A task needs a model loaded by this run, and fails before any progress line.
    auto no_model = cli.run({"document", "summarize", (cli.dir / "notes.txt").string()});
    EXPECT_EQ(no_model.status, 1);
    EXPECT_EQ(no_model.err,
              "error [runtime]: runtime error: no model is loaded, so Quelvarn cannot work on a document yet\n");
}

TEST(DocumentCli, ASummaryOfThreeChunksCombinesThem) {
    CliFixture cli;
    cli.install("m");
    auto const log = cli.dir / "requests.jsonl";
    auto part = [](std::string text) {
        return core::Json{{"events", {{{"content", text}}, {{"finish_reason", "stop"}}}}};
    };
    cli.set_script(core::Json{{"request_log", log.string()},
                              {"chat", {part("First."), part("Second."), part("Third."), part("  All three.  ")}}}
                       .dump());
    // Three paragraphs that each fill one chunk at the stand-in model's 4096-token context.
    documents::DocumentTaskInput input;
    input.name = "long.txt";
    input.language = "en";
    input.context_length = 4096;
    auto const size = 4 * documents::task_budget(input).content_tokens;
    quelvarn::test::write_text_file(cli.dir / "long.txt", std::string(size, 'a') + "\n\n" + std::string(size, 'b') +
                                                              "\n\n" + std::string(size, 'c') + "\n");

    auto got = cli.run({"--model", "m", "document", "summarize", (cli.dir / "long.txt").string()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "pass 1 of 3\npass 2 of 3\npass 3 of 3\n");
    EXPECT_NE(got.out.find("--- long.txt: summarize ---\nchunks:   3 (3 sent)\ncoverage: "
                           "documents.coverage.multi_pass\ncomplete: true\n"),
              std::string::npos)
        << got.out;
    EXPECT_TRUE(got.out.ends_with("--- result ---\nAll three.\n")) << got.out;
    auto const sent = cli_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 4u);
    auto const& last = sent.back()["messages"].back()["content"];
    EXPECT_NE(last.get<std::string>().find("Part 1: "), std::string::npos);

    auto asked =
        cli.run({"--model", "m", "document", "ask", (cli.dir / "long.txt").string(), "what", "is", "the", "total"});
    ASSERT_EQ(asked.status, 0) << asked.err;
    auto const question = cli_fixture::logged_requests(log).back()["messages"].back()["content"].get<std::string>();
    EXPECT_NE(question.find("what is the total"), std::string::npos) << question;
}

// The real server on the generated model: a summary in one pass with its result block. The model
// gets a 4096-token context, as the fenced prompt does not fit the generator's default.
TEST(DocumentCli, RealServerSummarizesInOnePass) {
    auto const server = cli_fixture::real_server();
    auto const vocabulary = cli_fixture::real_vocabulary();
    if (!std::filesystem::exists(server) || !std::filesystem::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    CliFixture cli(server);
    cli.install_tiny("tiny", vocabulary, 4096);
    quelvarn::test::write_text_file(cli.dir / "notes.txt", "The total is 42.\n\nIt was paid in March.\n");
    auto got = cli.run({"--model", "tiny", "document", "summarize", (cli.dir / "notes.txt").string()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "pass 1 of 1\n");
    auto const block = "--- notes.txt: summarize ---\nchunks:   1 (1 sent)\ncoverage: documents.coverage.complete\n"
                       "complete: true\n";
    EXPECT_TRUE(got.out.starts_with(block)) << got.out;
    EXPECT_NE(got.out.find("\nseconds:  "), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("\n--- result ---\n"), std::string::npos) << got.out;
}

} // namespace
} // namespace quelvarn::desktop::cli
