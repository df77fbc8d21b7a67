// The command layer end to end: the headless harness built from the window's own setup code.

#include <gtest/gtest.h>

#include <storage/settings.h>
#include <storage/statement.h>

#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::harness_request;

std::size_t count_of(std::string const& text, std::string_view what) {
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count: "aaa"
    // contains "aa" twice.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(CommandHarness, AppInfoAndExactNames) {
    // The info log level lets lines such as the ready message reach the error output that the test
    // counts.
    test::ScopedEnv log_filter("QUELVARN_LOG", "info");
    test::TempDir dir;
    test::write_text_file(dir / "data" / "models" / "x.gguf", "weights");
    // A leftover .importing file is removed at start-up, while the finished .gguf next to it is
    // kept.
    test::write_text_file(dir / "data" / "models" / "x.gguf.importing", "half");
    // Replies are numbered from 1 in request order; "--open Models" becomes initial_section
    // "models".
    auto run = test::run_command_harness(dir / "data",
                                         {harness_request("app_info", Json{{"unused", 1}}), harness_request("App_info"),
                                          harness_request("app_info "), harness_request("app_info")},
                                         {"--open", "Models"});
    ASSERT_TRUE(is_ok(run));
    EXPECT_EQ(run->status, 0) << run->error_output;

    auto info = run->reply(1);
    ASSERT_TRUE(info);
    std::vector<std::string> keys;
    // The keys are compared in the order the reply lists them.
    for (auto const& [key, value] : (*info)["ok"].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "host_api_version", "schema_version", "data_dir",
                                              "models_dir", "plugins_dir", "target_os", "target_arch", "author",
                                              "vendor", "homepage", "initial_section"}));
    EXPECT_EQ((*info)["ok"]["schema_version"], 3);
    EXPECT_EQ((*info)["ok"]["data_dir"], (dir / "data").string());
    EXPECT_EQ((*info)["ok"]["initial_section"], "models");
    // Command names match exactly: a change of case or a trailing space makes the command unknown.
    EXPECT_EQ(run->reply(2)->value("err", Json()), "unknown command: App_info");
    EXPECT_EQ(run->reply(3)->value("err", Json()), "unknown command: app_info ");
    EXPECT_TRUE(run->reply(4)->contains("ok"));
    // The ready message is written once per run, however many requests follow.
    EXPECT_EQ(count_of(run->error_output, "the interface is ready"), 1u);

    EXPECT_TRUE(fs::exists(dir / "data" / "models" / "x.gguf"));
    EXPECT_FALSE(fs::exists(dir / "data" / "models" / "x.gguf.importing"));
}

TEST(CommandHarness, SaveSettingsKeepsTheSelectedModelAndRefusesABadRecord) {
    test::TempDir dir;
    {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        storage::AppSettings stored;
        // A selected model is stored before start-up, so the save below can be checked against it.
        stored.selected_model_id = "qwen-small";
        ASSERT_TRUE(storage::store_settings(**database, stored).has_value());
    }
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    // Out-of-range values are brought back into range: 9 downloads becomes 4, "fr" becomes "auto"
    // and 0 threads becomes 1, while the selected model in the request is ignored and the stored
    // one kept.
    auto saved = session->call("save_settings", Json::parse(R"({"settings":{"max_concurrent_downloads":9,
        "voice_language":"fr","threads_override":0,"selected_model_id":"other"}})"));
    ASSERT_TRUE(is_ok(saved));
    ASSERT_TRUE(saved->contains("ok")) << saved->dump();
    EXPECT_EQ((*saved)["ok"]["max_concurrent_downloads"], 4);
    EXPECT_EQ((*saved)["ok"]["voice_language"], "auto");
    EXPECT_EQ((*saved)["ok"]["threads_override"], 1);
    EXPECT_EQ((*saved)["ok"]["selected_model_id"], "qwen-small");

    // The record with theme "Dark" is refused as a whole, and get_settings returns exactly what
    // the previous save stored.
    auto refused = session->call("save_settings", Json::parse(R"({"settings":{"theme":"Dark"}})"));
    ASSERT_TRUE(is_ok(refused));
    ASSERT_TRUE(refused->contains("err"));
    EXPECT_TRUE((*refused)["err"].is_string());
    auto after = session->call("get_settings");
    ASSERT_TRUE(is_ok(after));
    EXPECT_EQ((*after)["ok"], (*saved)["ok"]);

    auto finished = session->finish();
    ASSERT_TRUE(is_ok(finished));
    EXPECT_EQ(finished->status, 0);
}

TEST(CommandHarness, ADatabaseFromANewerBuildStopsStartUp) {
    test::TempDir dir;
    {
        auto database = storage::open_shared_database(dir / "data" / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto locked = storage::lock_database(**database);
        // A schema version above the build's own makes start-up fail with status 1 before any
        // reply is written.
        ASSERT_TRUE(storage::execute_statement(*locked, "PRAGMA user_version = 4").has_value());
    }
    auto run = test::run_command_harness(dir / "data", {harness_request("app_info")});
    ASSERT_TRUE(is_ok(run));
    EXPECT_EQ(run->status, 1);
    EXPECT_TRUE(run->lines.empty());
    EXPECT_NE(run->error_output.find("Quelvarn could not start: cannot open the database: storage error: database "
                                     "schema v4 is newer than this build (v3); update Quelvarn to open it\n"),
              std::string::npos)
        << run->error_output;
}

} // namespace
} // namespace quelvarn::desktop

namespace quelvarn::desktop {
namespace {

TEST(CommandHarness, DeeplyNestedInputIsRefusedAndTheHarnessGoesOn) {
    test::TempDir dir;
    // Two hundred thousand opening brackets followed by as many closing ones, far beyond the
    // 512-level limit.
    auto const deep = std::string(200'000, '[') + std::string(200'000, ']');
    auto const transcript = dir / "deep.json";
    test::write_text_file(transcript, R"({"version":1,"title":"t","messages":)" + deep + "}");
    auto run = test::run_command_harness(
        dir / "data", {R"({"cmd":"app_info","args":{"a":)" + deep + "}}",
                       harness_request("import_conversation", core::Json{{"path", transcript.string()}}),
                       harness_request("app_info")});
    ASSERT_TRUE(is_ok(run));
    EXPECT_EQ(run->status, 0) << run->error_output;
    auto refused = run->reply(1);
    ASSERT_TRUE(refused);
    // The deep request is refused by the depth limit rather than ending the harness, and the next
    // two requests are still answered.
    EXPECT_NE(refused->value("err", core::Json()).dump().find("nested more than 512 levels deep"), std::string::npos)
        << refused->dump();
    auto imported = run->reply(2);
    ASSERT_TRUE(imported);
    ASSERT_TRUE(imported->contains("err")) << imported->dump();
    EXPECT_EQ((*imported)["err"]["code"], "invalid_input");
    // The transcript file fails the same depth limit, reported as invalid input.
    EXPECT_EQ((*imported)["err"]["message"],
              "invalid input: this is not a Quelvarn transcript: JSON nested more than 512 levels deep");
    ASSERT_TRUE(run->reply(3));
    EXPECT_TRUE(run->reply(3)->contains("ok"));
}

} // namespace
} // namespace quelvarn::desktop
