// The runtime commands through the headless harness, with the scripted stand-in server as the
// program that the setup hook finds through QUELVARN_LLAMA_SERVER.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <models/model_store.h>
#include <platform/process_facts.h>
#include <storage/settings.h>
#include <test_support/command_harness_client.h>
#include <test_support/installed_model.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

using core::Json;
using core::OrderedJson;
using namespace std::chrono_literals;

// The server program's path is derived from where the harness program sits: two folders up, then
// fake_llama_server/fake-llama-server. For a harness at build/a/harness, that gives
// build/fake_llama_server/fake-llama-server.
std::filesystem::path fake_server() {
    auto harness = test::command_harness_program();
    EXPECT_TRUE(is_ok(harness));
    return harness->parent_path().parent_path() / "fake_llama_server" / "fake-llama-server";
}

// A data folder with model "m" installed and, when given, a stored selected model.
struct RuntimeHarness {
    test::TempDir dir;
    // Each variable is set while the fixture lives, so every session started from it uses this
    // program and an empty script object.
    test::ScopedEnv program{"QUELVARN_LLAMA_SERVER", fake_server().c_str()};
    test::ScopedEnv script{"QUELVARN_FAKE_LLAMA_SCRIPT", "{}"};

    // Nothing is created here. install and select create the folders they need.
    std::filesystem::path data() const { return dir / "data"; }

    void install(std::string const& id) {
        // Every installed model gets the same header: a context length of 2048 and no chat
        // template.
        auto header = test::llama_header({.context_length = 2048, .chat_template = std::nullopt});
        ASSERT_TRUE(is_ok(test::install_model(data() / "models", {.id = id}, header)));
    }

    // Writes the settings record straight into the database before a session starts, so the
    // harness finds it stored at startup. The folder is created first because select may run
    // before install.
    void select(std::string const& id) {
        std::filesystem::create_directories(data());
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        storage::AppSettings settings;
        settings.selected_model_id = id;
        ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
    }
};

// Keys come out in stored order, which for OrderedJson is insertion order, so the tests can check
// the order of fields as well as their names.
std::vector<std::string> keys_of(OrderedJson const& object) {
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Polls get_runtime_status until `done` holds for its answer; answers the last one.
OrderedJson status_when(test::HarnessSession& session, std::function<bool(OrderedJson const&)> const& done) {
    // Polls every 20 ms until quelvarn::test::kPatience runs out. It stops early if a call fails.
    // The return value is the last status seen, which is empty if the first call fails and may be
    // a non-matching status after a timeout, so callers must check the state themselves.
    OrderedJson status;
    auto const deadline = std::chrono::steady_clock::now() + quelvarn::test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = session.call("get_runtime_status");
        if (!reply)
            break;
        status = (*reply)["ok"];
        if (done(status))
            break;
        std::this_thread::sleep_for(20ms);
    }
    return status;
}

// Start, status, a killed server, another start, stop, a missing model, and a missing argument,
// all in one session.
TEST(RuntimeCommands, StartReportStopAndAKilledServer) {
    RuntimeHarness harness;
    harness.install("m");
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    auto idle = session->call("get_runtime_status");
    ASSERT_TRUE(is_ok(idle));
    EXPECT_EQ(core::dump_compact((*idle)["ok"]), R"({"state":"idle"})");

    // acceptRisk may be null for an ordinary model.
    auto started = session->call("start_runtime", Json{{"modelId", "m"}, {"acceptRisk", nullptr}});
    ASSERT_TRUE(is_ok(started));
    auto const& loaded = (*started)["ok"];
    ASSERT_TRUE(loaded.is_object()) << started->dump();
    // Pins the fields of a loaded runtime and their order.
    EXPECT_EQ(keys_of(loaded),
              (std::vector<std::string>{"model_id", "backend", "accelerator", "context_length", "gpu_layers", "threads",
                                        "port", "pid", "loaded_at", "load_ms", "thinking"}));
    EXPECT_EQ(loaded["model_id"], "m");
    EXPECT_EQ(loaded["thinking"], "no");
    auto settings = session->call("get_settings");
    ASSERT_TRUE(is_ok(settings));
    EXPECT_EQ((*settings)["ok"]["selected_model_id"], "m");

    auto const pid = loaded["pid"].get<std::uint32_t>();
    ASSERT_TRUE(platform::kill_process(pid));
    // Killing the process externally turns the state to failed. The message carries the exit
    // status -1, and fields.reason is exited.
    auto failed = status_when(*session, [](OrderedJson const& status) { return status["state"] == "failed"; });
    EXPECT_EQ(core::dump_compact(failed),
              R"({"state":"failed","code":"runtime","message":"the backend for m exited unexpectedly with status -1",)"
              R"("fields":{"reason":"exited"}})");

    // A start after a failure works without any separate reset.
    auto again = session->call("start_runtime", Json{{"modelId", "m"}});
    ASSERT_TRUE(is_ok(again));
    auto const second_pid = (*again)["ok"]["pid"].get<std::uint32_t>();
    auto stopped = session->call("stop_runtime");
    ASSERT_TRUE(is_ok(stopped));
    EXPECT_EQ(core::dump_compact((*stopped)["ok"]), R"({"state":"idle"})");
    EXPECT_FALSE(platform::process_alive(second_pid));
    // Stopping leaves the selected model as it was.
    EXPECT_EQ((*session->call("get_settings"))["ok"]["selected_model_id"], "m");

    auto missing = session->call("start_runtime", Json{{"modelId", "absent"}});
    ASSERT_TRUE(is_ok(missing));
    EXPECT_EQ(core::dump_compact((*missing)["err"]),
              R"({"code":"not_found","message":"not found: absent is not installed"})");
    // A start with no modelId is refused with a plain string error.
    EXPECT_EQ((*session->call("start_runtime", Json::object()))["err"].is_string(), true);
    auto outcome = session->finish();
    ASSERT_TRUE(is_ok(outcome));
    // After the failures above the harness still exits cleanly. error_output is printed when it
    // does not.
    EXPECT_EQ(outcome->status, 0) << outcome->error_output;
}

// With "m" stored as the selection, the session loads it by itself. The debug log level makes the
// release message appear in the error output when the session ends.
TEST(RuntimeCommands, TheLastModelIsLoadedAgainAtStartAndReleasedOnExit) {
    RuntimeHarness harness;
    harness.install("m");
    harness.select("m");
    test::ScopedEnv log_filter("QUELVARN_LOG", "debug");
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    auto ready = status_when(*session, [](OrderedJson const& status) { return status["state"] == "ready"; });
    ASSERT_EQ(ready["state"], "ready") << ready.dump();
    auto const pid = ready["pid"].get<std::uint32_t>();
    auto outcome = session->finish();
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_NE(outcome->error_output.find("released the model on exit"), std::string::npos) << outcome->error_output;
    // Finishing the session ends the server process too.
    EXPECT_FALSE(platform::process_alive(pid));
}

TEST(RuntimeCommands, WithoutAServerProgramTheRuntimeIsNotConfigured) {
    RuntimeHarness harness;
    harness.install("m");
    auto const hung = harness.dir / "hung";
    // A script that only sleeps never answers the probe. The 200 ms limit set next makes that
    // probe give up quickly.
    test::write_script(hung, "exec sleep 300\n");
    test::ScopedEnv limit("QUELVARN_TEST_PROBE_LIMIT_MS", "200");
    // A missing program, and one that never answers its probe: each is named and the harness goes on.
    std::pair<std::string, std::string> const cases[] = {
        {"/nonexistent/llama-server", "/nonexistent/llama-server (QUELVARN_LLAMA_SERVER)"},
        {hung.string(), hung.string() + " did not answer within 200 ms"},
    };
    for (auto const& [program, named] : cases) {
        test::ScopedEnv server("QUELVARN_LLAMA_SERVER", program.c_str());
        // Each case runs a separate harness over three requests. Replies are numbered from 1 in
        // request order.
        auto run = test::run_command_harness(
            harness.data(), {test::harness_request("get_runtime_status"),
                             test::harness_request("start_runtime", Json{{"modelId", "m"}, {"acceptRisk", true}}),
                             test::harness_request("get_runtime_diagnostics")});
        ASSERT_TRUE(is_ok(run));
        EXPECT_EQ(run->status, 0);
        // Without a usable program the status is not_configured, with reason
        // runtime.backend_missing.
        EXPECT_EQ(core::dump_compact((*run->reply(1))["ok"]),
                  R"({"state":"not_configured","reason":"runtime.backend_missing"})");
        // Starting is refused as unsupported even with acceptRisk true, while diagnostics still
        // answer ok.
        EXPECT_EQ((*run->reply(2))["err"]["code"], "unsupported");
        EXPECT_TRUE(run->reply(3)->contains("ok"));
        EXPECT_NE(run->error_output.find("no inference backend available"), std::string::npos);
        // The error output names the program. A missing one is shown with the variable it came
        // from, and a hung one with the probe limit.
        EXPECT_NE(run->error_output.find(named), std::string::npos) << run->error_output;
    }
}

} // namespace
} // namespace quelvarn::desktop
