// The plugin command family through the built program: install, list, enable, grant, run with its
// host calls, the restore every run does first, and the words' refusals.

#include <desktop/cli/help_text.h>
#include <desktop/cli/plugin_family.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/text.h>
#include <storage/statement.h>

#include "cli_run_fixture.h"
#include "plugin_package.h"

namespace quelvarn::desktop::cli {
namespace {

namespace fs = std::filesystem;
using cli_fixture::CliFixture;

std::string run_text(std::string_view output, std::string_view calls) {
    return fmt::format("--- output ---\n{}\n--- host calls ---\n  {}\n--- meta ---\nmock_ai=false duration_ms=", output,
                       calls);
}

struct PluginCli : CliFixture {
    fs::path package = desktop::plugin_fixture::write_test_plugin_package(dir / "package");

    // Installed, enabled and granted `storage_local`.
    void ready() {
        ASSERT_EQ(run({"plugin", "install", package.string()}).status, 0);
        ASSERT_EQ(run({"plugin", "enable", "test"}).out, "test is now enabled\n");
        ASSERT_EQ(run({"plugin", "grant", "test", "storage_local"}).out, "test granted [StorageLocal]\n");
    }

    std::int64_t stored_rows() const {
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        auto locked = storage::lock_database(**database);
        auto row = storage::query_first_row(*locked, "SELECT COUNT(*) FROM plugin_storage");
        return std::get<std::int64_t>((**row)[0]);
    }
};

TEST(PluginCliWords, DebugFormOfOutcomes) {
    using namespace plugin_host;
    EXPECT_EQ(debug_host_call_outcome(HostCallAllowed{}), "Allowed");
    EXPECT_EQ(debug_host_call_outcome(HostCallThrottled{}), "Throttled");
    EXPECT_EQ(debug_host_call_outcome(HostCallDenied{"ClipboardRead"}), "Denied { permission: \"ClipboardRead\" }");
    EXPECT_EQ(debug_host_call_outcome(HostCallFailed{"storage"}), "Failed { code: \"storage\" }");
}

TEST(PluginCliRun, InstallListEnableGrantAndRunWithStorage) {
    PluginCli cli;
    auto installed = cli.run({"plugin", "install", cli.package.string()});
    EXPECT_EQ(installed.out,
              fmt::format("installed test 1.0.0 (disabled, nothing granted) from {}\n", cli.package.string()));
    auto registry = quelvarn::test::read_text_file(cli.data() / "plugins" / "registry.json");
    EXPECT_NE(registry.find("\"enabled\": false"), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"granted\": []"), std::string::npos) << registry;
    EXPECT_EQ(cli.run({"plugin", "list"}).out,
              "test 1.0.0 [disabled] host_api=^0.2 granted=[] capabilities=[set get infer clip_read clip_write log "
              "none input]\n");

    ASSERT_NO_FATAL_FAILURE(cli.ready());
    EXPECT_EQ(cli.run({"plugin", "run", "test", "set", "x"}).status, 0);
    auto got = cli.run({"plugin", "run", "test", "get", "x"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.starts_with(run_text("{\"value\":\"v\"}", "quelvarn_storage_get -> Allowed"))) << got.out;
    EXPECT_EQ(cli.stored_rows(), 1);

    auto denied = cli.run({"plugin", "run", "test", "infer", "x"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.err, "error [permission_denied]: permission denied: plugin test called quelvarn_infer without "
                          "the required permission\n");

    ASSERT_EQ(cli.run({"plugin", "grant", "test", "storage_local,clipboard_read"}).status, 0);
    auto clipboard = cli.run({"plugin", "run", "test", "clip_read", "x"});
    EXPECT_EQ(clipboard.err, "error [runtime]: runtime error: plugin test could not run: unsupported: the clipboard "
                             "is only available while the window is open\n");

    // Uninstalling from the command line keeps the stored pairs; a new installation reads them again.
    EXPECT_EQ(cli.run({"plugin", "uninstall", "test"}).out, "test removed\n");
    EXPECT_EQ(cli.stored_rows(), 1);
    ASSERT_NO_FATAL_FAILURE(cli.ready());
    EXPECT_TRUE(cli.run({"plugin", "run", "test", "get", "x"})
                    .out.starts_with(run_text("{\"value\":\"v\"}", "quelvarn_storage_get -> Allowed")));
}

TEST(PluginCliRun, TextFromTheArgumentOrStandardInput) {
    PluginCli cli;
    ASSERT_NO_FATAL_FAILURE(cli.ready());
    auto piped = cli.run({"plugin", "run", "test", "input"}, "hi");
    EXPECT_NE(piped.out.find(R"("input":"hi","options":null,"locale":"en")"), std::string::npos) << piped.out;
    // An empty fourth argument is the text: standard input is not read.
    auto empty = cli.run({"plugin", "run", "test", "input", ""}, "unread");
    EXPECT_NE(empty.out.find(R"("input":"",)"), std::string::npos) << empty.out;
    // No host call: the line after the heading holds two blanks.
    EXPECT_TRUE(cli.run({"plugin", "run", "test", "none", ""}).out.starts_with(run_text("k", ""))) << "none";
}

TEST(PluginCliRun, LoggedMessageStaysOneLine) {
    PluginCli cli;
    ASSERT_NO_FATAL_FAILURE(cli.ready());
    quelvarn::test::ScopedEnv log("QUELVARN_LOG", "info");
    auto logged = cli.run({"plugin", "run", "test", "log", ""});
    EXPECT_EQ(logged.status, 0);
    std::size_t lines = 0;
    for (auto const line : quelvarn::core::split_lines(logged.err))
        if (line.find("quelvarn_desktop::host") != std::string_view::npos) {
            ++lines;
            EXPECT_NE(line.find(R"(a\nb\u001b[31m)"), std::string_view::npos) << line;
        }
    EXPECT_EQ(lines, 1u) << logged.err;
    EXPECT_EQ(logged.err.find('\x1b'), std::string::npos);
}

TEST(PluginCliWords, RefusalsBeforeTheRegistryIsTouched) {
    PluginCli cli;
    ASSERT_EQ(cli.run({"plugin", "install", cli.package.string()}).status, 0);
    auto const registry = quelvarn::test::read_text_file(cli.data() / "plugins" / "registry.json");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    Case const cases[] = {
        {{"plugin", "grant", "test", "storage_local, clipboard_read"}, "unknown permission:  clipboard_read"},
        {{"plugin", "grant", "test", "storage_local,,clipboard_read"}, "unknown permission: "},
        {{"plugin", "grant", "test", "storage_local,"}, "unknown permission: "},
        {{"plugin", "grant", "test", "Storage_local"}, "unknown permission: Storage_local"},
        {{"plugin", "grant", "test"}, "expected a comma-separated permission list\n\n" + help_text()},
        {{"plugin", "run", "test"}, "expected a capability id\n\n" + help_text()},
        {{"plugin", "enable", ""}, "expected a plugin id\n\n" + help_text()},
        {{"plugin", "install"}, "expected a package directory\n\n" + help_text()},
        {{"plugin", "frobnicate"}, "unknown command: frobnicate\n\n" + help_text()},
    };
    for (auto const& [args, err] : cases) {
        auto result = cli.run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "error [invalid_input]: invalid input: " + err + "\n") << args.back();
    }
    // A permission the manifest does not declare is the registry's refusal; nothing changes.
    EXPECT_EQ(cli.run({"plugin", "grant", "test", "notifications"}).err,
              "error [permission_denied]: permission denied: plugin test did not declare Notifications\n");
    EXPECT_EQ(quelvarn::test::read_text_file(cli.data() / "plugins" / "registry.json"), registry);
    EXPECT_EQ(cli.run({"plugin", "-h"}).out, help_text() + "\n");
}

// An id that names no plug-in is quoted short, however long it is.
TEST(PluginCliWords, AnUnknownIdIsQuotedShort) {
    PluginCli cli;
    std::string const id(100'000, 'p');
    auto const want = "error [not_found]: not found: plugin " + core::excerpt(id) + "\n";
    std::vector<std::string> const cases[] = {
        {"plugin", "run", id, "cap", ""}, {"plugin", "enable", id}, {"plugin", "revoke", id}};
    for (auto const& args : cases) {
        SCOPED_TRACE(args[1]);
        auto const result = cli.run(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, want);
    }
}

TEST(PluginCliRun, EveryRunFinishesAnInterruptedInstallationFirst) {
    PluginCli cli;
    ASSERT_EQ(cli.run({"plugin", "install", cli.package.string()}).status, 0);
    auto const plugins = cli.data() / "plugins";
    // Crash after the old version moved aside: only the aside copy and a staging copy are left.
    fs::rename(plugins / "test", plugins / ".previous-test-17");
    desktop::plugin_fixture::write_test_plugin_package(plugins / ".staging-test-17");
    auto listed = cli.run({"plugin", "info"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_TRUE(fs::is_regular_file(plugins / "test" / "test.wasm"));
    EXPECT_FALSE(fs::exists(plugins / ".previous-test-17"));
    EXPECT_FALSE(fs::exists(plugins / ".staging-test-17"));
    EXPECT_NE(listed.out.find("Inference     the local model (load one with --model)\nHost functions:\n"
                              "  quelvarn_log               no permission\n"
                              "  quelvarn_infer             requires AiInference\n"),
              std::string::npos)
        << listed.out;
}

TEST(PluginCliRun, InferenceOnTheLoadedModel) {
    PluginCli cli;
    cli.install("tiny");
    // The stand-in echoes the prompt as its answer.
    ASSERT_NO_FATAL_FAILURE(cli.ready());
    ASSERT_EQ(cli.run({"plugin", "grant", "test", "ai_inference"}).status, 0);
    auto answered = cli.run({"--model", "tiny", "plugin", "run", "test", "infer", "x"});
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_TRUE(answered.out.starts_with(R"(--- output ---
{"text":"You said: Say hello.","stop_reason":"end_of_turn","mock":false}
--- host calls ---
  quelvarn_infer -> Allowed)"))
        << answered.out;
}

} // namespace
} // namespace quelvarn::desktop::cli
