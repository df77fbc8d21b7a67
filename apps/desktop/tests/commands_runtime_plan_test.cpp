// Planning, switching, restarting and rechecking through the headless harness, with the scripted
// stand-in server.

#include <algorithm>

#include <gtest/gtest.h>

#include <platform/process_facts.h>
#include <test_support/installed_model.h>

#include "runtime_harness_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;
using desktop::runtime_fixture::err_of;
using desktop::runtime_fixture::keys_of;
using desktop::runtime_fixture::ok_of;
using desktop::runtime_fixture::status_when;

// Wraps core::dump_compact so a reply can be compared with one expected line of text. OrderedJson
// keeps keys in insertion order, so these comparisons also fix the order of the fields.
std::string compact(OrderedJson const& json) {
    return core::dump_compact(json);
}

// Plans a load and a switch with nothing running, then again once "m" is loaded. Also checks that
// both plan commands refuse a model id that is not a string.
TEST(RuntimePlanCommands, PlansLoadNothing) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    folder.install("m");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));

    // keys_of lists the keys in the order the reply holds them, so the comparison below pins both
    // the set of plan fields and their order.
    auto const plan = ok_of(*session, "plan_model_load", Json{{"modelId", "m"}});
    EXPECT_EQ(keys_of(plan),
              (std::vector<std::string>{"context_length", "gpu_layers", "threads", "accelerator", "kv_cache_bytes",
                                        "memory_budget_bytes", "estimated_total_bytes", "notes"}));
    // Only a floor is checked here, so the test does not depend on the exact context length the
    // planner picks.
    EXPECT_GE(plan["context_length"].get<std::uint32_t>(), 512u);
    // Planning for an id with no installed model is a structured error with code not_found, and
    // its message names that id.
    EXPECT_EQ(compact(err_of(*session, "plan_model_load", Json{{"modelId", "absent"}})),
              R"({"code":"not_found","message":"not found: absent is not installed"})");

    // With no model loaded there is nothing to unload. from_model_id and recoverable_bytes are
    // null, requires_unload is false, and the budget before and after an unload is the same.
    auto const preview = ok_of(*session, "plan_model_switch", Json{{"modelId", "m"}});
    EXPECT_EQ(keys_of(preview),
              (std::vector<std::string>{"from_model_id", "to_model_id", "recoverable_bytes", "requires_unload",
                                        "generations_in_flight", "required_bytes", "budget_now_bytes",
                                        "budget_after_unload_bytes", "fits_after_unload", "notes"}));
    EXPECT_TRUE(preview["from_model_id"].is_null());
    EXPECT_EQ(preview["requires_unload"], false);
    EXPECT_TRUE(preview["recoverable_bytes"].is_null());
    EXPECT_EQ(preview["budget_now_bytes"], preview["budget_after_unload_bytes"]);
    // The switch preview's required_bytes equals the load plan's estimated_total_bytes for the
    // same model.
    EXPECT_EQ(preview["required_bytes"], plan["estimated_total_bytes"]);
    // Neither plan command starts anything, so the runtime is still idle afterwards.
    EXPECT_EQ(compact(ok_of(*session, "get_runtime_status")), R"({"state":"idle"})");

    ASSERT_EQ(ok_of(*session, "start_runtime", Json{{"modelId", "m"}})["model_id"], "m");
    // Previewing a switch to the model that is already loaded still names it as the current model
    // and still reports that an unload is needed. Its first two notes come in a fixed order:
    // already_loaded, then will_stop_current.
    auto const loaded = ok_of(*session, "plan_model_switch", Json{{"modelId", "m"}});
    EXPECT_EQ(loaded["from_model_id"], "m");
    EXPECT_EQ(loaded["requires_unload"], true);
    EXPECT_TRUE(loaded["recoverable_bytes"].is_number_unsigned());
    ASSERT_GE(loaded["notes"].size(), 2u);
    EXPECT_EQ(loaded["notes"][0], "runtime.switch.already_loaded");
    EXPECT_EQ(loaded["notes"][1], "runtime.switch.will_stop_current");

    // A number where the id should be is refused with a plain string error, not the {code,
    // message} object that the not_found case above returns.
    for (auto command : {"plan_model_load", "plan_model_switch"})
        EXPECT_TRUE(err_of(*session, command, Json{{"modelId", 7}}).is_string()) << command;
}

// Installs a model whose header is oversized for the memory budget. The load planner refuses it,
// but the switch planner still answers with what the model would need.
TEST(RuntimePlanCommands, ASwitchPlanForAModelTheBudgetRefusesGivesWhatItNeeds) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    ASSERT_TRUE(is_ok(quelvarn::test::install_model(folder.data() / "models", {.id = "huge"},
                                                    quelvarn::test::oversized_llama_header())));
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));

    // The load plan fails with a structured error object rather than a string, so the argument
    // itself was accepted.
    EXPECT_TRUE(err_of(*session, "plan_model_load", Json{{"modelId", "huge"}}).is_object());
    auto const plan = ok_of(*session, "plan_model_switch", Json{{"modelId", "huge"}});
    ASSERT_TRUE(plan["required_bytes"].is_number_unsigned()) << compact(plan);
    // required_bytes exceeds even the budget that unloading would free, so fits_after_unload is
    // false and will_not_fit is the only note.
    EXPECT_GT(plan["required_bytes"].get<std::uint64_t>(), plan["budget_after_unload_bytes"].get<std::uint64_t>());
    EXPECT_EQ(plan["fits_after_unload"], false);
    EXPECT_EQ(plan["notes"], OrderedJson::array({"runtime.switch.will_not_fit"}));
}

// Covers four outcomes of switch_model. A switch without the flag is refused. A switch to an
// installed model stops the old process and stores the new selection. A switch to the ready model
// reuses its process. A switch to a missing model leaves the stored selection unchanged.
TEST(RuntimePlanCommands, SwitchRemembersOnlyWhatLoaded) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    folder.install("m");
    folder.install("n");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    // Keeps the first server's pid so the test can check whether that process survives each step.
    auto const first_pid = ok_of(*session, "start_runtime", Json{{"modelId", "m"}})["pid"].get<std::uint32_t>();

    // The flag is required: refused before anything happens.
    EXPECT_TRUE(err_of(*session, "switch_model", Json{{"modelId", "n"}}).is_string());
    // The refused switch leaves the same server process running.
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["pid"], first_pid);

    // interruptGeneration false is enough here, because nothing is generating.
    auto const switched = ok_of(*session, "switch_model", Json{{"modelId", "n"}, {"interruptGeneration", false}});
    EXPECT_EQ(switched["model_id"], "n");
    // The switch ends the first server's process before it answers.
    EXPECT_FALSE(platform::process_alive(first_pid));
    // A successful switch rewrites the stored selected model.
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "n");
    // Switching to the model that is ready answers it without a restart.
    EXPECT_EQ(ok_of(*session, "switch_model", Json{{"modelId", "n"}, {"interruptGeneration", false}})["pid"],
              switched["pid"]);

    // Switching to a missing model stops the current one first and only then fails, as the message
    // says. acceptRisk may be null.
    EXPECT_EQ(
        compact(err_of(*session, "switch_model",
                       Json{{"modelId", "absent"}, {"interruptGeneration", true}, {"acceptRisk", nullptr}})),
        R"({"code":"not_found","message":"not found: stopped the previous model but absent still would not load: absent is not installed"})");
    // Only a model that actually loaded is stored as the selection, so "n" stays selected while
    // the runtime is left idle.
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "n");
    EXPECT_EQ(compact(ok_of(*session, "get_runtime_status")), R"({"state":"idle"})");
    // The harness still exits with status 0 after the failed switch.
    auto outcome = session->finish();
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_EQ(outcome->status, 0) << outcome->error_output;
}

TEST(RuntimePlanCommands, SwitchWithoutInterruptingIsRefusedWhileAnAnswerStreams) {
    // The script makes the chat answer send "Hi" and then stall, so one generation stays in flight
    // for the rest of the test.
    desktop::runtime_fixture::RuntimeDataFolder folder(
        R"({"chat": [{"events": [{"content": "Hi"}, {"stall": true}]}]})");
    folder.install("m");
    folder.install("n");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    // The pid is kept as JSON so it can be compared directly with the status reply.
    auto const pid = ok_of(*session, "start_runtime", Json{{"modelId", "m"}})["pid"];
    std::string const conversation = ok_of(*session, "create_conversation")["id"];
    std::string const request =
        ok_of(*session, "send_message", Json{{"conversationId", conversation}, {"content", "hello"}})["request_id"];
    // The answer's first piece may come before the turn's reply.
    auto const is_token = [](OrderedJson const& line) {
        return line.value("event", "") == "ai://chat" && line["payload"]["kind"] == "token";
    };
    // Waiting for a token proves the generation is really running before the switch is attempted.
    ASSERT_TRUE(is_ok(session->seen_or_read_until(is_token)));

    // While one generation streams, a switch without interruptGeneration is refused with a runtime
    // error that counts the running generations and names the target model.
    EXPECT_EQ(
        compact(err_of(*session, "switch_model", Json{{"modelId", "n"}, {"interruptGeneration", false}})),
        R"({"code":"runtime","message":"runtime error: 1 generation(s) are still running; switching to n would interrupt them"})");
    // The refusal changes nothing: the same model, the same pid and the same stored selection.
    auto const status = ok_of(*session, "get_runtime_status");
    EXPECT_EQ(status["model_id"], "m");
    EXPECT_EQ(status["pid"], pid);
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "m");
    // The switch preview reports the one stalled generation as in flight.
    EXPECT_EQ(ok_of(*session, "plan_model_switch", Json{{"modelId", "n"}})["generations_in_flight"], 1);
    // Cancels the stalled generation by its request id before the session is torn down.
    ok_of(*session, "cancel_generation", Json{{"requestId", request}});
}

// Restarting with nothing loaded is a runtime error. Once a model is loaded, a restart brings the
// same model up on a new process and ends the old one.
TEST(RuntimePlanCommands, RestartNeedsAModelAndStartsAFreshServer) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    folder.install("m");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    EXPECT_EQ(compact(err_of(*session, "restart_runtime")),
              R"({"code":"runtime","message":"runtime error: there is no model loaded to restart"})");

    auto const first_pid = ok_of(*session, "start_runtime", Json{{"modelId", "m"}})["pid"].get<std::uint32_t>();
    auto const restarted = ok_of(*session, "restart_runtime");
    EXPECT_EQ(restarted["model_id"], "m");
    EXPECT_NE(restarted["pid"], first_pid);
    EXPECT_FALSE(platform::process_alive(first_pid));
    // The status reply follows the restarted process, not the first one.
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["pid"], restarted["pid"]);
}

// After the server is killed, recheck_runtime with retry false only re-probes the program. With
// retry true it also loads the last model again, on a new process.
TEST(RuntimePlanCommands, RecheckWithRetryBringsAFailedModelBack) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    folder.install("m");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    // Called with no arguments at all, recheck_runtime answers a plain string error.
    EXPECT_TRUE(err_of(*session, "recheck_runtime").is_string());

    auto const pid = ok_of(*session, "start_runtime", Json{{"modelId", "m"}})["pid"].get<std::uint32_t>();
    ASSERT_TRUE(platform::kill_process(pid));
    // status_when polls until the killed server shows up as failed. The ASSERT catches a timeout,
    // because status_when returns its last answer even if that answer never matched.
    ASSERT_EQ(status_when(*session, [](OrderedJson const& status) { return status["state"] == "failed"; })["state"],
              "failed");

    // The expected probe answer: state ready, the full path of the server program, and the version
    // the program reports.
    auto const ready =
        R"({"state":"ready","path":")" + std::string(QUELVARN_FAKE_LLAMA_SERVER) + R"(","version":"llama.cpp 6110"})";
    EXPECT_EQ(compact(ok_of(*session, "recheck_runtime", Json{{"retry", false}})), ready);
    // A recheck without retry leaves the failed runtime failed.
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["state"], "failed");

    EXPECT_EQ(compact(ok_of(*session, "recheck_runtime", Json{{"retry", true}})), ready);
    // With retry the model comes back on a different pid, so this is a fresh process and not the
    // killed one.
    auto const back = status_when(*session, [](OrderedJson const& status) { return status["state"] == "ready"; });
    EXPECT_EQ(back["model_id"], "m");
    EXPECT_NE(back["pid"], pid);
}

// With the server variable pointing at a path that does not exist, recheck reports not_found. The
// detail names each searched location together with the variable it came from, and the runtime
// status becomes not_configured.
TEST(RuntimePlanCommands, RecheckWithoutAProgramReportsTheSearch) {
    desktop::runtime_fixture::RuntimeDataFolder folder;
    quelvarn::test::ScopedEnv no_program("QUELVARN_LLAMA_SERVER", "/nonexistent/llama-server");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    auto const check = ok_of(*session, "recheck_runtime", Json{{"retry", true}});
    EXPECT_EQ(keys_of(check), (std::vector<std::string>{"state", "detail"}));
    EXPECT_EQ(check["state"], "not_found");
    EXPECT_TRUE(check["detail"].get<std::string>().starts_with("not found: no llama-server found."));
    EXPECT_NE(check["detail"].get<std::string>().find("/nonexistent/llama-server (QUELVARN_LLAMA_SERVER)"),
              std::string::npos);
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["state"], "not_configured");
}

TEST(RuntimePlanCommands, DiagnosticsOfTheProgramAndTheRunningServer) {
    // The script adds a startup line to the server's output so that the log tail can be checked
    // for it.
    desktop::runtime_fixture::RuntimeDataFolder folder(R"({"startup_output": ["main: server is listening"]})");
    folder.install("m");
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    // Before anything loads, only the backend's version and path are known, and every per-server
    // field is null or empty.
    auto const idle = ok_of(*session, "get_runtime_diagnostics");
    EXPECT_EQ(compact(idle),
              R"({"backend_version":"llama.cpp 6110","backend_path":")" + std::string(QUELVARN_FAKE_LLAMA_SERVER) +
                  R"(","port":null,"pid":null,"resident_bytes":null,"context_length":null,)"
                  R"("gpu_layers":null,"threads":null,"kv_cache_bytes":null,"plan_notes":[],"log_tail":[]})");

    auto const loaded = ok_of(*session, "start_runtime", Json{{"modelId", "m"}});
    auto const running = ok_of(*session, "get_runtime_diagnostics");
    // While a model runs, the diagnostics repeat the same port, pid and plan values that
    // start_runtime answered with.
    for (auto key : {"port", "pid", "context_length", "gpu_layers", "threads"})
        EXPECT_EQ(running[key], loaded[key]) << key;
    EXPECT_GT(running["resident_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(running["kv_cache_bytes"].is_number_unsigned());
    // Each plan note is a key under runtime.note., not free text.
    for (auto const& note : running["plan_notes"])
        EXPECT_TRUE(note.get<std::string>().starts_with("runtime.note.")) << note;
    auto const& tail = running["log_tail"];
    EXPECT_NE(std::find(tail.begin(), tail.end(), "main: server is listening"), tail.end()) << tail.dump();

    ok_of(*session, "stop_runtime");
    // After stop_runtime the diagnostics match the idle answer exactly, so nothing from the
    // stopped server is kept, not even its log tail.
    EXPECT_EQ(ok_of(*session, "get_runtime_diagnostics"), idle);
}

} // namespace
} // namespace quelvarn::desktop::commands
