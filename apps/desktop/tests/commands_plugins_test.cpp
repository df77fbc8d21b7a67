// The plug-ins view's commands through the headless harness: install, the JSON forms, enable and
// grant, a run with storage and the clipboard, the log, and uninstall with the plug-in's stored pairs.

#include <gtest/gtest.h>

#include <storage/statement.h>

#include <test_support/command_harness_client.h>
#include <test_support/temp_dir.h>

#include "plugin_package.h"

namespace quelvarn::desktop {
namespace {

using core::Json;

// Opens its own connection to the session's database file and counts the plug-in's stored pairs.
// It dereferences the open and query results without checking them.
std::int64_t rows_of(std::filesystem::path const& database_file, std::string const& plugin_id) {
    auto database = storage::open_shared_database(database_file);
    auto locked = storage::lock_database(**database);
    auto row =
        storage::query_first_row(*locked, "SELECT COUNT(*) FROM plugin_storage WHERE plugin_id = ?1", {plugin_id});
    return std::get<std::int64_t>((**row)[0]);
}

TEST(PluginCommands, InstallGrantRunAndUninstall) {
    quelvarn::test::TempDir dir;
    auto const package = desktop::plugin_fixture::write_test_plugin_package(dir / "package");
    auto const database_file = dir / "data" / "quelvarn.db";
    auto session = quelvarn::test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));

    // A new data folder starts with an empty plug-in log.
    EXPECT_EQ(session->call("plugin_logs").value()["ok"], Json::array());
    auto info = session->call("plugin_runtime_info").value()["ok"];
    // 16,777,216 bytes is 16 MiB; the timeout is 15,000 ms.
    EXPECT_EQ(info["memory_limit_bytes"], 16'777'216);
    EXPECT_EQ(info["timeout_ms"], 15'000);
    EXPECT_EQ(info["inference_is_mock"], false);
    EXPECT_EQ(info["host_functions"][1], (Json{{"name", "quelvarn_infer"}, {"permission", "ai_inference"}}));

    auto blank = session->call("install_plugin", {{"sourcePath", "  "}}).value()["err"];
    EXPECT_EQ(blank["message"], "invalid input: package path must not be empty");
    auto installed = session->call("install_plugin", {{"sourcePath", package.string()}}).value()["ok"];
    // A newly installed plug-in starts disabled.
    EXPECT_EQ(installed["enabled"], false);
    auto listed = session->call("list_plugins").value()["ok"];
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> keys;
    for (auto const& [key, value] : listed[0].items())
        keys.push_back(key);
    // OrderedJson-style key order is pinned for each listed plug-in.
    EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "enabled", "granted", "installed_at", "path", "compatible",
                                              "entry_sha256"}));
    EXPECT_EQ(
        listed[0]["manifest"]["model_requirement"],
        (Json{{"min_context_length", nullptr}, {"min_memory_bytes", nullptr}, {"preferred_model_ids", Json::array()}}));

    ASSERT_EQ(session->call("set_plugin_enabled", {{"id", "test"}, {"enabled", true}}).value()["ok"]["enabled"], true);
    auto no_granted = session->call("set_plugin_grant", {{"request", {{"id", "test"}, {"grant", Json::object()}}}});
    // An empty grant object is rejected while the arguments are read, so the error is a plain
    // string and not a code and message pair.
    EXPECT_TRUE(no_granted.value()["err"].is_string()); // the framework's argument failure
    // The granted list mixes plain names with the object form {"clipboard_write": {}}. The reply
    // below returns them all as names, in the order given, with empty host and path lists.
    auto granted = session->call(
        "set_plugin_grant",
        {{"request",
          {{"id", "test"},
           {"grant", {{"granted", {"storage_local", {{"clipboard_write", Json::object()}}, "clipboard_read"}}}}}}});
    EXPECT_EQ(Json(granted.value()["ok"]["granted"]),
              (Json{{"granted", {"storage_local", "clipboard_write", "clipboard_read"}},
                    {"allowed_hosts", Json::array()},
                    {"allowed_paths", Json::array()}}));

    auto run = [&](std::string capability) {
        return session->call("run_plugin_capability",
                             {{"pluginId", "test"}, {"capabilityId", capability}, {"input", "x"}});
    };
    // "set" must run first so that "get" finds the stored value. Only the get's own host call is
    // reported, with its outcome.
    ASSERT_TRUE(run("set").value().contains("ok"));
    auto got = run("get").value()["ok"];
    EXPECT_EQ(got["output"], R"({"value":"v"})");
    EXPECT_EQ(got["host_calls"], (Json::array({{{"function", "quelvarn_storage_get"}, {"outcome", "allowed"}}})));
    EXPECT_EQ(got["used_mock_ai"], false);
    // clip_write must come before clip_read, whose output is the text just written.
    ASSERT_TRUE(run("clip_write").value().contains("ok"));
    EXPECT_EQ(run("clip_read").value()["ok"]["output"], "copied");
    auto options = run("input").value()["ok"]["output"];
    EXPECT_NE(options.get<std::string>().find(R"("options":null,"locale":"en")"), std::string::npos) << options;
    ASSERT_TRUE(run("log").value().contains("ok"));
    // The log entry holds the newline and the escape character as escaped text, not as raw control
    // characters.
    EXPECT_EQ(session->call("plugin_logs").value()["ok"], Json::array({R"([info] test: a\nb\u001b[31m)"}));
    auto missing = session->call("run_plugin_capability", {{"pluginId", "nope"}, {"capabilityId", "x"}, {"input", ""}});
    EXPECT_EQ(missing.value()["err"], (Json{{"code", "not_found"}, {"message", "not found: plugin nope"}}));

    {
        // Adds a pair owned by another plug-in. The four values fill every column of
        // plugin_storage, and the block closes the connection before the uninstall.
        auto database = storage::open_shared_database(database_file);
        auto locked = storage::lock_database(**database);
        ASSERT_TRUE(storage::execute_statement(*locked, "INSERT INTO plugin_storage VALUES ('other', 'k', 'v', 0)")
                        .has_value());
    }
    EXPECT_EQ(rows_of(database_file, "test"), 1);
    // Uninstall removes only the test plug-in's pairs, and the other plug-in's row survives.
    EXPECT_EQ(session->call("uninstall_plugin", {{"id", "test"}}).value()["ok"], nullptr);
    EXPECT_EQ(rows_of(database_file, "test"), 0);
    EXPECT_EQ(rows_of(database_file, "other"), 1);
    EXPECT_EQ(session->call("list_plugins").value()["ok"], Json::array());
    // Ends the harness session, and that must succeed too.
    ASSERT_TRUE(is_ok(session->finish()));
}

} // namespace
} // namespace quelvarn::desktop
