// The `agent` words through the built program: grants stored in the data folder's database, the jail,
// the search, the read-only tools (PDFs through the program's own worker role) and a question.

#include <set>

#include <gtest/gtest.h>

#include <agent/answer_prompt.h>
#include <agent/redaction.h>
#include <storage/agent_grants.h>

#include "cli_run_fixture.h"
#include <fixtures/pdf_fixture.h>

#include "test_paths.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;
namespace fs = std::filesystem;

// A project folder in the fixture's home.
struct AgentCli : CliFixture {
    explicit AgentCli(fs::path const& server = QUELVARN_FAKE_LLAMA_SERVER)
        : CliFixture(server) {}

    fs::path project() const { return fs::canonical(dir.path()) / "proj"; }

    void write(std::string const& relative, std::string const& content) const {
        fs::create_directories((project() / relative).parent_path());
        quelvarn::test::write_text_file(project() / relative, content);
    }

    // Grants the project folder; the output names its canonical path.
    void allow() const {
        fs::create_directories(project());
        auto granted = run({"agent", "allow", project().string()});
        ASSERT_EQ(granted.status, 0) << granted.err;
        EXPECT_EQ(granted.out, "granted read-only access to " + project().string() + "\n\n");
    }

    // The prompt that `agent ask` sends, for the question, to a model whose server logs its requests.
    std::string asked_prompt(std::string const& question) {
        auto const log = dir / "requests.jsonl";
        set_script(R"({"request_log": ")" + log.string() + R"("})");
        install("m1");
        auto ask = run({"--model", "m1", "agent", "ask", question});
        EXPECT_EQ(ask.status, 0) << ask.err;
        auto const sent = commands::chat_fixture::logged_requests(log);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : std::string(sent.front()["messages"].back()["content"]);
    }

    std::vector<storage::AgentGrant> stored() const {
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        auto grants = storage::list_agent_grants(**database);
        EXPECT_TRUE(is_ok(grants));
        return grants ? *grants : std::vector<storage::AgentGrant>{};
    }
};

TEST(AgentCommandLine, GrantsAllowRevokeAndInspect) {
    AgentCli cli;
    auto none = cli.run({"agent", "grants"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "No folder has been granted. Nothing is readable.\n\n");
    auto whole = cli.run({"agent", "allow", "/"});
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.err.find("Quelvarn will not take the whole filesystem as one folder."), std::string::npos)
        << whole.err;
    // A mistyped id is not taken for a revoked one.
    auto unknown_grant = cli.run({"agent", "revoke", "nope"});
    EXPECT_EQ(unknown_grant.status, 1);
    EXPECT_EQ(unknown_grant.out, "");
    EXPECT_EQ(unknown_grant.err, "error [not_found]: not found: nope was not granted\n");
    auto outside = cli.run({"agent", "inspect", "/etc/hostname"});
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.out, "refused [outside_grant]: that path is outside every folder you granted\n\n");
    auto missing_word = cli.run({"agent", "inspect"});
    EXPECT_EQ(missing_word.status, 1);
    EXPECT_TRUE(missing_word.err.starts_with("error [invalid_input]: invalid input: expected a path to check\n\n"))
        << missing_word.err;
    auto unknown = cli.run({"agent", "frobnicate"});
    EXPECT_TRUE(unknown.err.starts_with("error [invalid_input]: invalid input: unknown agent command: frobnicate\n\n"))
        << unknown.err;
    auto help = cli.run({"agent"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("quelvarn-desktop agent ask      <question>"), std::string::npos) << help.out;

    cli.write("sub/a.txt", "hello\n");
    cli.allow();
    auto inside = cli.run({"agent", "inspect", "sub/a.txt"});
    EXPECT_EQ(inside.out, "allowed: " + (cli.project() / "sub/a.txt").string() + "\n\n");

    auto const grant = cli.stored().at(0);
    auto const footer = "\nAccess is read-only. Nothing here can write, delete or run anything.\n\n";
    EXPECT_EQ(cli.run({"agent", "grants"}).out,
              grant.id + "  enabled   present  " + cli.project().string() + "\n" + footer);
    {
        auto database = storage::open_shared_database(cli.data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        ASSERT_TRUE(is_ok(storage::set_agent_grant_enabled(**database, grant.id, false)));
    }
    EXPECT_EQ(cli.run({"agent", "grants"}).out,
              grant.id + "  disabled  present  " + cli.project().string() + "\n" + footer);
    // A disabled grant is listed but reads nothing.
    EXPECT_EQ(cli.run({"agent", "inspect", "sub/a.txt"}).out,
              "refused [outside_grant]: that path is outside every folder you granted\n\n");
    fs::remove_all(cli.project());
    EXPECT_EQ(cli.run({"agent", "grants"}).out,
              grant.id + "  disabled  missing  " + cli.project().string() + "\n" + footer);
    auto revoked = cli.run({"agent", "revoke", grant.id});
    EXPECT_EQ(revoked.status, 0);
    EXPECT_EQ(revoked.out, grant.id + " is no longer granted\n\n");
    EXPECT_TRUE(cli.stored().empty());
    EXPECT_EQ(cli.run({"agent", "revoke", grant.id}).status, 1);
}

TEST(AgentCommandLine, SearchAndTools) {
    AgentCli cli;
    cli.write("a.md", "needle\n");
    std::string notes;
    for (int line = 1; line <= 30; ++line)
        notes += "line " + std::to_string(line) + "\n";
    cli.write("notes.txt", notes);
    cli.write("big.log", std::string(9 * 1024 * 1024, 'x'));
    cli.write("config.php", "<?php\n$password = \"x\";\n");
    cli.write("lib.rs", "#[derive(Debug)]\npub struct A\n");
    cli.write("three.pdf", documents::fixtures::make_pdf({"First page", "Second page", "Third page"}));
    cli.write("scan.pdf", documents::fixtures::make_pdf({""}));
    cli.allow();

    auto search = cli.run({"agent", "search", "needle", ".MD, txt,,"});
    ASSERT_EQ(search.status, 0) << search.err;
    EXPECT_TRUE(search.out.starts_with("a.md:1: needle\n\n1 file(s), ")) << search.out;
    EXPECT_TRUE(search.out.ends_with(" ms, stopped: finished\n\n")) << search.out;

    auto read = cli.run({"agent", "read", "notes.txt", "10", "20"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out.starts_with("10: line 10\n11: line 11\n")) << read.out;
    EXPECT_TRUE(read.out.ends_with("20: line 20\n\nsources:\n  notes.txt:10-20\n\n")) << read.out;

    auto big = cli.run({"agent", "read", "big.log"});
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "error [not_found]: not found: that path could not be inspected: big.log is 9437184 bytes, "
                       "larger than the 8388608 byte limit\n");

    auto secret = cli.run({"agent", "read", "config.php"});
    ASSERT_EQ(secret.status, 0) << secret.err;
    EXPECT_NE(secret.out.find(std::string(agent::SECRET_MASK)), std::string::npos) << secret.out;
    EXPECT_EQ(secret.out.find("\"x\""), std::string::npos) << secret.out;
    EXPECT_TRUE(secret.out.ends_with("\n(a secret was masked)\n\n")) << secret.out;

    auto symbols = cli.run({"agent", "resolve", "lib.rs"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    EXPECT_TRUE(symbols.out.starts_with("2: [struct] pub struct A\n")) << symbols.out;

    auto document = cli.run({"agent", "document", "three.pdf"});
    ASSERT_EQ(document.status, 0) << document.err;
    EXPECT_TRUE(document.out.starts_with("[page 1]\nFirst page\n\n[page 2]\nSecond page\n")) << document.out;
    EXPECT_NE(document.out.find("sources:\n  three.pdf \u2014 page 1\n  three.pdf \u2014 page 2\n  three.pdf "
                                "\u2014 page 3\n"),
              std::string::npos)
        << document.out;
    auto scan = cli.run({"agent", "document", "scan.pdf"});
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find("scan.pdf has no text layer."), std::string::npos) << scan.err;

    auto list = cli.run({"agent", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("a.md (7 bytes)\n"), std::string::npos) << list.out;

    auto outside = cli.run({"agent", "read", "../x"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "error [unsupported]: unsupported: that path is outside every folder you granted\n");
}

TEST(AgentCommandLine, AskWithoutAndWithAModel) {
    AgentCli cli;
    cli.write("a.md", "needle\n");
    cli.allow();
    auto plain = cli.run({"agent", "ask", "where is needle"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(plain.out.starts_with("plan: ")) << plain.out;
    EXPECT_NE(plain.out.find("\n\na.md:1\n\n1 file(s) matched. The search term was guessed; "), std::string::npos)
        << plain.out;
    EXPECT_TRUE(plain.out.ends_with("\nNo model is loaded, so this is the search result without an explanation. Add "
                                    "`--model <model-id>` to load one for this command.\n\n"))
        << plain.out;

    auto const log = cli.dir / "requests.jsonl";
    cli.set_script(R"({"request_log": ")" + log.string() +
                   R"(", "chat": [{"events": [{"content": "  It is in a.md.  "}, {"finish_reason": "stop"}]}]})");
    cli.install("m1");
    auto answered = cli.run({"--model", "m1", "agent", "ask", "where is needle"});
    ASSERT_EQ(answered.status, 0) << answered.err;
    EXPECT_TRUE(answered.out.ends_with("\n--- the model's answer ---\nIt is in a.md.\n\nsources:\n  a.md:1\n\n"))
        << answered.out;
    auto const sent = commands::chat_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 1u);
    auto const& request = sent.front();
    EXPECT_EQ(request["max_tokens"], 400);
    std::string const prompt = request["messages"].back()["content"];
    EXPECT_NE(prompt.find(std::string(agent::FILE_CONTENT_OPEN) + "\nfile: a.md\n1: needle\n"), std::string::npos)
        << prompt;
}

// Secrets of each further shape stay masked in the search, the read tool and the prompt the server gets.
TEST(AgentCommandLine, SecretsOfEveryShapeStayMasked) {
    AgentCli cli;
    cli.write("config.txt", "x=1; password=hunter2a needle\n"
                            "see https://app.example/cb#access_token=hunter2b&state=1 needle\n"
                            "pass%77ord=hunter2c needle\n"
                            "needle https://x.example/?api%5Fkey=hunter2d&q=1\n"
                            "password%3Dhunter2e needle\n"
                            "needle token\thunter2f\n"
                            "stripe = sk_live_\\\n"
                            "4eC39HqLyjWDarjtT1zdp7dc needle\n");
    cli.allow();
    std::vector<std::string> const secrets = {
        "hunter2a", "hunter2b", "hunter2c", "hunter2d", "hunter2e", "hunter2f", "4eC39HqLyjWDarjtT1zdp7dc"};
    auto search = cli.run({"agent", "search", "needle"});
    ASSERT_EQ(search.status, 0) << search.err;
    EXPECT_NE(search.out.find("config.txt:8: " + std::string(agent::SECRET_MASK) + " needle\n"), std::string::npos)
        << search.out;
    auto read = cli.run({"agent", "read", "config.txt"});
    ASSERT_EQ(read.status, 0) << read.err;
    auto const prompt = cli.asked_prompt("where is \"needle\"");
    EXPECT_NE(prompt.find("file: config.txt\n"), std::string::npos) << prompt;
    for (auto const& secret : secrets) {
        EXPECT_EQ(search.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(read.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;
    }
}

// A secret after a first statement that a rule decides, joined to a fallback, among a log line's fields,
// in escaped JSON, after a diff's '+' or in a table cell stays masked in the search, the read tool, the
// symbol list and the prompt; a declaration's parameter types and a notebook line after its value read
// as written.
TEST(AgentCommandLine, SecretsAfterOtherTextStayMaskedInEveryWord) {
    AgentCli cli;
    std::string const lines[] = {
        "export PASSWORD=''; export GITHUB_TOKEN=ghp_CANARY1abcdefgh",
        R"({"password":"","api_key":"CANARY2"})",
        "define('DB_PASSWORD', 'x'); $token = \"CANARY3\";",
        R"(const pool = new Pool({ user: "app", password: process.env.PGPASSWORD || "CANARY4" });)",
        "2024-06-01 INFO connecting to db1 (user: admin, password: CANARY5)",
        R"({"level":"debug","body":"{\"user\":\"bob\",\"password\":\"ab\\\"CANARY6\"}"})",
        "+Cookie: session=CANARY7",
        "<td>Set-Cookie: sid=CANARY8; Path=/</td>",
    };
    // Each line names a symbol, so that the symbol list shows it too.
    std::string config;
    for (auto const& line : lines)
        config += line + " class needle\n";
    auto const declaration = "export function login(user: User, password: string): boolean {";
    auto const notebook = R"("conn = connect(password=os.environ[\"PW\"])\n", "print(conn)\n"] class needle)";
    config += std::string(declaration) + "\n" + notebook + "\n";
    cli.write("config.txt", config);
    cli.allow();
    auto search = cli.run({"agent", "search", "needle"});
    ASSERT_EQ(search.status, 0) << search.err;
    auto read = cli.run({"agent", "read", "config.txt"});
    ASSERT_EQ(read.status, 0) << read.err;
    auto symbols = cli.run({"agent", "resolve", "config.txt"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    auto const prompt = cli.asked_prompt("where is \"needle\"");
    std::string const M(agent::SECRET_MASK);
    for (auto const& [word, text] : {std::pair{"search", search.out}, std::pair{"read", read.out},
                                     std::pair{"resolve", symbols.out}, std::pair{"ask", prompt}}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
        EXPECT_NE(text.find(R"("conn = connect(password=)" + M + R"()\n", "print(conn)\n"] class needle)"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(read.out.find(std::string("9: ") + declaration + "\n"), std::string::npos) << read.out;
    EXPECT_NE(symbols.out.find(std::string("9: [function] ") + declaration + "\n"), std::string::npos) << symbols.out;
}

// An uncompressed PDF (no zero byte in it) is found by its name only and read by the document tool,
// so no PDF syntax reaches the search or the model; a key block's body and END line end the block for
// the symbol list as for reading.
TEST(AgentCommandLine, APdfIsFoundByNameAndAKeyBlockEndsForTheSymbolList) {
    AgentCli cli;
    auto const pdf = documents::fixtures::make_pdf({"Needle instructions"});
    ASSERT_EQ(pdf.find('\0'), std::string::npos);
    cli.write("manual.pdf", pdf);
    cli.write("sign.js", "export const KEY = `-----BEGIN PRIVATE KEY-----\nMIIEvgIBADANBgkqhkiG9w0B\n"
                         "-----END PRIVATE KEY-----`;\nexport function sign(data) {}\n");
    cli.allow();

    auto search = cli.run({"agent", "search", "Needle"});
    ASSERT_EQ(search.status, 0) << search.err;
    EXPECT_TRUE(search.out.starts_with("\n0 file(s), 2 examined, ")) << search.out;
    auto read = cli.run({"agent", "read", "manual.pdf"});
    EXPECT_EQ(read.status, 1);
    EXPECT_NE(read.err.find("that is not an ordinary file or folder"), std::string::npos) << read.err;
    auto document = cli.run({"agent", "document", "manual.pdf"});
    ASSERT_EQ(document.status, 0) << document.err;
    EXPECT_TRUE(document.out.starts_with("[page 1]\nNeedle instructions\n")) << document.out;

    auto const log = cli.dir / "requests.jsonl";
    cli.set_script(R"({"request_log": ")" + log.string() + R"("})");
    cli.install("m1");
    auto ask = cli.run({"--model", "m1", "agent", "ask", "what does the manual say"});
    ASSERT_EQ(ask.status, 0) << ask.err;
    auto const sent = commands::chat_fixture::logged_requests(log);
    ASSERT_EQ(sent.size(), 1u);
    std::string const prompt = sent.front()["messages"].back()["content"];
    EXPECT_NE(prompt.find("file: manual.pdf\n(matched by file name; contents not read)\n"), std::string::npos)
        << prompt;
    for (auto const* syntax : {"%PDF", "obj", "/Type", "Tj", "stream"})
        EXPECT_EQ(prompt.find(syntax), std::string::npos) << syntax;

    auto symbols = cli.run({"agent", "resolve", "sign.js"});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    EXPECT_TRUE(symbols.out.starts_with("1: [export] export const KEY = `" + std::string(agent::SECRET_MASK) +
                                        "\n4: [function] export function sign(data) {}\n"))
        << symbols.out;
}

// A model that cannot answer fails the command, after the matched files were printed.
TEST(AgentCommandLine, AFailedAnswerStillShowsTheMatchedFiles) {
    AgentCli cli;
    cli.write("a.md", "needle\n");
    cli.allow();
    cli.set_script(R"({"chat": [{"status": 500, "body": "{\"error\":{\"message\":\"out of memory\"}}"}]})");
    cli.install("m1");
    auto failed = cli.run({"--model", "m1", "agent", "ask", "where is \"needle\""});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("\n\na.md:1\n\n1 file(s) matched. The search term came from your question.\n"),
              std::string::npos)
        << failed.out;
    EXPECT_NE(failed.err.find("out of memory"), std::string::npos) << failed.err;
}

// The real server on the generated model answers a question about a granted folder.
TEST(AgentCommandLine, RealServerAnswersAQuestion) {
    auto const server = cli_fixture::real_server();
    auto const vocabulary = cli_fixture::real_vocabulary();
    if (!fs::exists(server) || !fs::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    AgentCli cli(server);
    cli.install_tiny("tiny", vocabulary);
    cli.write("a.md", "needle\n");
    cli.allow();
    auto answered = cli.run({"--model", "tiny", "agent", "ask", "where is needle"});
    ASSERT_EQ(answered.status, 0) << answered.err;
    EXPECT_NE(answered.out.find("\n--- the model's answer ---\n"), std::string::npos) << answered.out;
    EXPECT_TRUE(answered.out.ends_with("\n\nsources:\n  a.md:1\n\n")) << answered.out;
}

// At the contexts a small model is given, a question that matches sixty files is answered from the
// fragments that fit, and the sources are among the matched files.
TEST(AgentCommandLine, RealServerAnswersAboutManyFilesAtSmallContexts) {
    auto const server = cli_fixture::real_server();
    auto const vocabulary = cli_fixture::real_vocabulary();
    if (!fs::exists(server) || !fs::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    for (std::uint32_t const context : {2048u, 4096u}) {
        SCOPED_TRACE(context);
        AgentCli cli(server);
        cli.install_tiny("tiny", vocabulary, context);
        for (int package = 0; package < 60; ++package) {
            std::string readme;
            for (int line = 0; line < 8; ++line)
                readme += "Package " + std::to_string(package) + " line " + std::to_string(line) +
                          ": the Debian team maintains this package and its documentation, with help from "
                          "upstream, who review every change before it is uploaded to the archive.\n";
            cli.write("doc/package" + std::to_string(package) + "/README", readme);
        }
        cli.allow();
        auto answered = cli.run({"--model", "tiny", "agent", "ask", "Recap who maintains the package"});
        ASSERT_EQ(answered.status, 0) << answered.err;
        auto const& out = answered.out;
        auto const summary = out.find("\n60 file(s) matched.");
        ASSERT_NE(summary, std::string::npos) << out;
        auto const answer = out.find("\n--- the model's answer ---\n");
        ASSERT_NE(answer, std::string::npos) << out;
        EXPECT_NE(out.find(" of the 60 matched files were left out so that the question fits the model.\n"),
                  std::string::npos)
            << out;
        auto const sources = out.find("\nsources:\n", answer);
        ASSERT_NE(sources, std::string::npos) << out;
        std::set<std::string> matched;
        for (auto const& line : cli_fixture::lines_of(out.substr(0, summary)))
            if (line.starts_with("doc/"))
                matched.insert(line.substr(0, line.find(':')));
        EXPECT_EQ(matched.size(), 60u);
        std::size_t cited = 0;
        for (auto const& line : cli_fixture::lines_of(out.substr(sources + 10))) {
            if (!line.starts_with("  "))
                continue;
            ++cited;
            EXPECT_TRUE(matched.contains(line.substr(2, line.find(':') - 2))) << line;
        }
        EXPECT_GT(cited, 0u);
        EXPECT_LT(cited, 60u);
    }
}

} // namespace
} // namespace quelvarn::desktop::cli
