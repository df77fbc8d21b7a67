// The `document` words of the built program: what a read shows, and a summary on the scripted
// stand-in server with its progress lines, result block and the requests the server received.

#include <fmt/format.h>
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

// A pass the server refuses as too long for the context is read in two halves; the stand-in cannot
// count tokens, so the plan is the estimate's.
TEST(DocumentCli, APassTheServerRefusesAsTooLongIsReadInTwo) {
    CliFixture cli;
    cli.install("m");
    auto const too_long = core::Json{
        {"status", 400},
        {"body", core::Json{{"error",
                             {{"code", 400},
                              {"message", "request (5000 tokens) exceeds the available context size (4096 tokens)"},
                              {"type", "exceed_context_size_error"},
                              {"n_prompt_tokens", 5000},
                              {"n_ctx", 4096}}}}
                     .dump()}};
    auto part = [](std::string text) {
        return core::Json{{"events", {{{"content", text}}, {{"finish_reason", "stop"}}}}};
    };
    cli.set_script(core::Json{{"chat", {too_long, part("First half."), part("Second half."), part("Both.")}}}.dump());
    quelvarn::test::write_text_file(cli.dir / "dense.txt", std::string(3000, '7') + "\n");

    auto got = cli.run({"--model", "m", "document", "summarize", (cli.dir / "dense.txt").string()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "pass 1 of 1\npass 1 of 2\npass 2 of 2\n");
    EXPECT_NE(got.out.find("chunks:   2 (2 sent)\ncoverage: documents.coverage.multi_pass\ncomplete: true\n"),
              std::string::npos)
        << got.out;
    EXPECT_TRUE(got.out.ends_with("--- result ---\nBoth.\n")) << got.out;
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

// Text the estimate of 4 characters per token (2 for CJK) badly undercounts with the tiny model's
// Llama vocabulary: Chinese characters (mostly byte tokens there) and digit tables (a token a digit).
std::string chinese_text(std::size_t bytes) {
    std::string text;
    std::uint32_t state = 12345;
    std::size_t characters = 0;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        auto const scalar = 0x4E00u + (state >> 8) % (0x9FA5u - 0x4E00u);
        text += static_cast<char>(0xE0 | (scalar >> 12));
        text += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (scalar & 0x3F));
        if (++characters % 40 == 0)
            text += "\u3002";
        if (characters % 400 == 0)
            text += "\n\n";
    }
    return text;
}

std::string digit_table(std::size_t bytes) {
    std::string text = "Table 7. Measured values\n\n";
    std::uint64_t state = 42;
    for (std::size_t row = 1; text.size() < bytes; ++row) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += fmt::format("| {:05} | {:.8f} | {:012} | 0x{:08x} | {}e-{:02} |\n", row, (state >> 11) * 0x1p-53,
                            state % 1000000000000ull, static_cast<std::uint32_t>(state >> 32), state % 997, state % 40);
        if (row % 50 == 0)
            text += "\n";
    }
    return text;
}

// The real server at a 2048-token context: documents far denser than the estimate still get their
// summary, with no pass outgrowing the context.
TEST(DocumentCli, RealServerSummarizesDenseText) {
    auto const server = cli_fixture::real_server();
    auto const vocabulary = cli_fixture::real_vocabulary();
    if (!std::filesystem::exists(server) || !std::filesystem::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    CliFixture cli(server);
    cli.install_tiny("tiny", vocabulary, 2048);
    quelvarn::test::write_text_file(cli.dir / "chinese.txt", chinese_text(100 * 1024));
    quelvarn::test::write_text_file(cli.dir / "table.txt", digit_table(40 * 1024));
    for (auto name : {"chinese.txt", "table.txt"}) {
        SCOPED_TRACE(name);
        auto got = cli.run({"--model", "tiny", "document", "summarize", (cli.dir / name).string()});
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.err.starts_with("pass 1 of ")) << got.err;
        EXPECT_NE(got.out.find("\n--- result ---\n"), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("\ncoverage: documents.coverage."), std::string::npos) << got.out;
    }
}

} // namespace
} // namespace quelvarn::desktop::cli
