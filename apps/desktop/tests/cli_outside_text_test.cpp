// Text from outside through the built program, from hostile fixtures: a model file's metadata, a
// document, file names in a granted folder, a server's output. No control character reaches the
// terminal, a name stays on its line, and secrets in a file stay masked.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/json.h>
#include <core/text.h>
#include <test_support/gguf_writer.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;
using cli_fixture::lines_of;
namespace fs = std::filesystem;

// Clears the screen, sets the terminal's title, rings the bell and returns to the line's start, so
// that what follows overwrites the line.
constexpr std::string_view kHostile = "\x1b[2J\x1b]0;owned\x07 Model\r  can be added";
constexpr std::string_view kHostileShown = "\\u001b[2J\\u001b]0;owned\\u0007 Model\\r  can be added";
// A file name that splits its line and colours the rest.
std::string const kHostileName = "we\nird \x1b[31m.txt";
constexpr std::string_view kHostileNameShown = "we\\nird \\u001b[31m.txt";

// No byte below 0x20 but line feed and tab, no DEL and no C1 control.
::testing::AssertionResult terminal_safe(std::string const& text) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        auto const byte = static_cast<unsigned char>(text[index]);
        auto const next = index + 1 < text.size() ? static_cast<unsigned char>(text[index + 1]) : 0;
        bool const c0 = byte < 0x20 && byte != '\n' && byte != '\t';
        bool const c1 = byte == 0xC2 && next >= 0x80 && next <= 0x9F;
        if (c0 || c1 || byte == 0x7F)
            return ::testing::AssertionFailure() << "control byte " << int(byte) << " at " << index << " of "
                                                 << core::escape_control_characters(text);
    }
    return ::testing::AssertionSuccess();
}

std::size_t lines_starting_with(std::string const& text, std::string_view start) {
    auto const lines = lines_of(text);
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](auto const& line) { return line.starts_with(start); }));
}

TEST(OutsideText, ModelMetadataCannotDriveTheTerminal) {
    CliFixture cli;
    auto const file = cli.dir / "hostile.gguf";
    auto header = quelvarn::test::GgufWriter()
                      .text("general.architecture", "llama")
                      .text("general.name", kHostile)
                      .text("general.license", "mit\x1b[8m\nlicence: none")
                      .u32("llama.block_count", 2)
                      .u32("llama.context_length", 4096)
                      .u32("llama.embedding_length", 64)
                      .u32("llama.attention.head_count", 4)
                      .u32("llama.attention.head_count_kv", 2)
                      .text("tokenizer.chat_template", "{{ messages }}")
                      .header_for_file(0);
    quelvarn::test::write_binary_file(file, header);
    auto const inspected = cli.run({"model", "inspect", file.string()});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_TRUE(terminal_safe(inspected.out));
    EXPECT_EQ(lines_of(inspected.out).front(), kHostileShown);
    EXPECT_NE(inspected.out.find("\n  licence        mit\\u001b[8m\\nlicence: none\n"), std::string::npos)
        << inspected.out;
    // The name forges no verdict: the file's own is the one line that gives one.
    EXPECT_EQ(lines_starting_with(inspected.out, "  can be added"), 1u) << inspected.out;

    auto const missing = cli.run({"model", "inspect", (cli.dir / "gone\x1b[2J.gguf").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(terminal_safe(missing.err));
    EXPECT_NE(missing.err.find("gone\\u001b[2J.gguf"), std::string::npos) << missing.err;
}

TEST(OutsideText, DocumentTextKeepsItsLinesButNoControls) {
    CliFixture cli;
    auto const file = cli.dir / kHostileName;
    quelvarn::test::write_text_file(file, std::string(kHostile) + "\nsecond\tline\x7f\xC2\x9B"
                                                                  "31m\n");
    auto const read = cli.run({"document", "read", file.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(terminal_safe(read.out));
    EXPECT_TRUE(read.out.starts_with(fmt::format("--- {} ---\n", kHostileNameShown))) << read.out;
    EXPECT_TRUE(read.out.ends_with(
        fmt::format("--- first 400 characters ---\n{}\nsecond\tline\\u007f\\u009b31m\n", kHostileShown)))
        << read.out;
}

TEST(OutsideText, FileNamesStayOnTheirLines) {
    CliFixture cli;
    auto const project = fs::canonical(cli.dir.path()) / "proj";
    fs::create_directories(project);
    quelvarn::test::write_text_file(project / kHostileName, "needle " + std::string(kHostile) + "\n");
    ASSERT_EQ(cli.run({"agent", "allow", project.string()}).status, 0);

    auto const listed = cli.run({"agent", "list", "."});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(terminal_safe(listed.out));
    auto const size = fs::file_size(project / kHostileName);
    EXPECT_EQ(listed.out, fmt::format("{} ({} bytes)\n", kHostileNameShown, size)) << listed.out;

    auto const found = cli.run({"agent", "search", "needle"});
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(terminal_safe(found.out));
    EXPECT_TRUE(found.out.starts_with(fmt::format("{}:1: needle {}\n\n1 file(s)", kHostileNameShown, kHostileShown)))
        << found.out;
}

TEST(OutsideText, SecretsInAGrantedFileStayMasked) {
    CliFixture cli;
    auto const project = fs::canonical(cli.dir.path()) / "proj";
    fs::create_directories(project);
    quelvarn::test::write_text_file(project / "settings.txt",
                                    "db = postgres://admin:S3cretPassw0rd@db.internal:5432/app\n"
                                    "{\"user\":\"bob\",\"password\":\"hunter2json\"}\n"
                                    "mysql -uroot -pMyS3cret shop\n");
    ASSERT_EQ(cli.run({"agent", "allow", project.string()}).status, 0);
    auto const read = cli.run({"agent", "read", "settings.txt"});
    ASSERT_EQ(read.status, 0) << read.err;
    for (auto const* secret : {"S3cretPassw0rd", "hunter2json", "MyS3cret"})
        EXPECT_EQ(read.out.find(secret), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("postgres://admin:\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022@db.internal:5432/app"),
              std::string::npos)
        << read.out;
    EXPECT_NE(read.out.find("\n(a secret was masked)\n"), std::string::npos) << read.out;
}

TEST(OutsideText, ServerOutputCannotDriveTheTerminal) {
    CliFixture cli;
    cli.install("m");
    auto const answer = core::Json{{"events", core::Json::array({{{"content", "\x1b]0;owned\x07 hi"}},
                                                                 {{"content", "\rthere\x1b[2J"}},
                                                                 {{"finish_reason", "stop"}}})}};
    cli.set_script(
        core::Json{{"version_text", "version: 1 (\x1b[31mred)\n"}, {"chat", core::Json::array({answer})}}.dump());
    auto const prompted = cli.run({"--model", "m", "runtime", "prompt", "hello"});
    ASSERT_EQ(prompted.status, 0) << prompted.err;
    EXPECT_TRUE(terminal_safe(prompted.out));
    EXPECT_TRUE(terminal_safe(prompted.err));
    EXPECT_NE(prompted.out.find("\\u001b]0;owned\\u0007 hi\\rthere\\u001b[2J"), std::string::npos) << prompted.out;

    auto const status = cli.run({"runtime", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(terminal_safe(status.out));
}

// A model id of 100 KB, typed or pasted: every refusal and every log line quotes it cut short.
TEST(OutsideText, ALongModelIdIsCutInEveryLine) {
    CliFixture cli;
    cli.install("small");
    quelvarn::test::ScopedEnv logging("QUELVARN_LOG", "quelvarn=info,warn");
    std::string const id(100'000, 'x');
    auto const log = cli.dir / ".local/share/com.quelvarn.desktop/logs/quelvarn.log";
    std::vector<std::string> const forms[] = {
        {"runtime", "start", id},      {"runtime", "bench", id}, {"runtime", "switch", "small", id},
        {"hardware", "benchmark", id}, {"--model", id, "chat"},
    };
    for (auto const& args : forms) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        std::filesystem::remove(log);
        auto const run = cli.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("x…"), std::string::npos) << run.err.substr(0, 500);
        auto const logged = std::filesystem::exists(log) ? quelvarn::test::read_text_file(log) : std::string();
        EXPECT_NE(logged.find("WARN"), std::string::npos);
        for (auto const* text : {&run.err, &logged})
            for (auto const& line : lines_of(*text))
                EXPECT_LT(line.size(), 2000U) << line.substr(0, 300);
    }
}

} // namespace
} // namespace quelvarn::desktop::cli
