/*
 * Checks the plug-in runner end to end against a built test module, a recording host bridge and
 * the fixture's plug-in record. Each test drives the fixture's `run` helper or calls
 * `call_plugin_entry` directly with a fresh session, then inspects both the outcome and what the
 * bridge recorded (log lines, inference requests, storage, clipboard). It pins the order in which
 * run steps refuse, how engine limits become errors that name their limit, how refused host calls
 * decide a run's failure, and the installation-time entry check that looks only at a module's
 * initial memory. Tests that change the fixture's `host.limits` or `plugin` rely on the fixture
 * starting fresh for each test.
 */
#include <plugin_host/run.h>

#include <thread>

#include <gtest/gtest.h>

#include <core/log.h>
#include <core/thread.h>

#include "plugin_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugin_host;
using core::CoreError;
using core::ErrorKind;
namespace fs = std::filesystem;

using RunTest = PluginRunFixture;

// The whole outcome JSON is compared, so its key order (output, used_mock_ai, host_calls,
// duration_ms) is part of the contract; duration_ms is spliced in from the outcome itself because
// it varies from run to run.
TEST_F(RunTest, LogPlainReportsItsHostCall) {
    auto outcome = run("log_plain");
    ASSERT_TRUE(is_ok(outcome));
    auto json = run_outcome_json(*outcome);
    EXPECT_EQ(core::dump_compact(json),
              R"({"output":"ok","used_mock_ai":false,"host_calls":[{"function":"quelvarn_log","outcome":"allowed"}],)"
              R"("duration_ms":)" +
                  std::to_string(outcome->duration_ms) + "}");
    // One host call in the outcome means exactly one line at the bridge, at Info level.
    ASSERT_EQ(bridge->log_lines.size(), 1u);
    EXPECT_EQ(bridge->log_lines[0].message, "hello");
    EXPECT_EQ(bridge->log_lines[0].level, PluginLogLevel::Info);
    // A capability with an entry calls that export.
    EXPECT_EQ(run("renamed").value().output, "ok");
}

// Builds the capability input by hand and has the module's `input` export echo it back, proving
// the module receives these exact bytes.
TEST_F(RunTest, InputIsTheExactWireForm) {
    auto session = new_plugin_session("test", {}, bridge, host.limits);
    auto input = write_capability_input({"input", "a \"quoted\" text", nullptr, "en", "0.2.0"});
    // Keys come in a fixed order, the quotes in the input are escaped, and a null options value is
    // written as JSON null rather than left out.
    EXPECT_EQ(input,
              R"({"capability":"input","input":"a \"quoted\" text","options":null,"locale":"en","host_api":"0.2.0"})");
    EXPECT_EQ(call_plugin_entry(host.limits, module_bytes("test_plugin"), "input", input, session).value(), input);
    // Parsed as ordered JSON, so the options keep b before a in the wire form instead of being
    // re-sorted.
    auto options = core::parse_ordered_json_strict(R"({"b":1,"a":[true]})").value();
    EXPECT_EQ(write_capability_input({"c", "", options, "de", "0.2.0"}),
              R"({"capability":"c","input":"","options":{"b":1,"a":[true]},"locale":"de","host_api":"0.2.0"})");
}

// Each inference appends one request to the bridge in call order, so indexes 0, 1 and 2 belong to
// infer, infer_zero and infer_default.
TEST_F(RunTest, InferenceIsClampedToTheTokenLimit) {
    ASSERT_TRUE(is_ok(run("infer")));
    ASSERT_TRUE(is_ok(run("infer_zero")));
    // The session gets the plug-in's granted permissions; without them the direct call's inference
    // would be refused.
    auto session = new_plugin_session("test", plugin.granted, bridge, host.limits);
    auto reply = call_plugin_entry(host.limits, module_bytes("test_plugin"), "infer_default", "{}", session);
    EXPECT_EQ(reply.value(), R"({"text":"answer","stop_reason":"end_of_turn","mock":false})");
    ASSERT_EQ(bridge->infer_requests.size(), 3u);
    EXPECT_EQ(bridge->infer_requests[0].max_tokens, 2048u);
    // infer_zero's request reaches the bridge with 1 token, not 0.
    EXPECT_EQ(bridge->infer_requests[1].max_tokens, 1u);
    EXPECT_EQ(bridge->infer_requests[2].max_tokens, 2048u);
    EXPECT_EQ(bridge->infer_requests[2].prompt, "hi");
}

// Storage writes land in the bridge's map, and reads return a JSON object whose value is null when
// the key is absent.
TEST_F(RunTest, StorageClipboardAndLogEntries) {
    ASSERT_TRUE(is_ok(run("set")));
    EXPECT_EQ(bridge->storage.at("k"), "v");
    auto session = new_plugin_session("test", plugin.granted, bridge, host.limits);
    EXPECT_EQ(call_plugin_entry(host.limits, module_bytes("test_plugin"), "get", "{}", session).value(),
              R"({"value":"v"})");
    // Emptying the bridge directly shows that get reads live bridge state each time, with no copy
    // held by the session.
    bridge->storage.clear();
    EXPECT_EQ(call_plugin_entry(host.limits, module_bytes("test_plugin"), "get", "{}", session).value(),
              R"({"value":null})");
    // The clipboard text comes back as plain text, not wrapped in JSON.
    EXPECT_EQ(call_plugin_entry(host.limits, module_bytes("test_plugin"), "clipboard_read", "{}", session).value(),
              "from the clipboard");
    ASSERT_TRUE(is_ok(run("clipboard_write")));
    EXPECT_EQ(bridge->clipboard, "copied");
    ASSERT_TRUE(is_ok(run("log_entry")));
    EXPECT_EQ(bridge->log_lines.back().level, PluginLogLevel::Warn);
    EXPECT_EQ(bridge->log_lines.back().message, "careful");
}

// Each case breaks one thing and expects the error of the first step that refuses; the order is
// compatibility, enabled, kind, declared capability, input size, entrypoint presence, entrypoint
// path, digest and export.
TEST_F(RunTest, RunStepsRefuseInOrder) {
    struct Case {
        std::string name;
        std::function<void(plugins::InstalledPlugin&, std::string&)> prepare;
        std::string capability;
        CoreError want;
    };
    auto module_file = m_dir / "test" / "test.wasm";
    std::vector<Case> const cases = {
        {"incompatible wins over disabled", [](auto& p, auto&) { p.compatible = false, p.enabled = false; },
         "log_plain", CoreError::plugin("plugin test is not compatible with this host")},
        {"disabled", [](auto& p, auto&) { p.enabled = false; }, "log_plain",
         CoreError::plugin("plugin test is disabled")},
        {"skill, even for an unknown capability", [](auto& p, auto&) { p.manifest.kind = plugins::PluginKind::Skill; },
         "nothing",
         CoreError::unsupported("plugin test is not a wasm plugin; declarative skills are interpreted elsewhere")},
        {"undeclared capability", [](auto&, auto&) {}, "nothing",
         CoreError::not_found("plugin test does not declare capability nothing")},
        {"input too long", [](auto&, auto& input) { input.assign(1'048'577, 'x'); }, "log_plain",
         CoreError::invalid_input("input must be at most 1048576 bytes")},
        {"no entrypoint", [](auto& p, auto&) { p.manifest.entrypoint.reset(); }, "log_plain",
         CoreError::plugin("plugin test declares no entrypoint")},
        {"entrypoint leaves the folder", [](auto& p, auto&) { p.manifest.entrypoint = "../x.wasm"; }, "log_plain",
         CoreError::permission_denied("path traversal rejected: ../x.wasm")},
        {"digest mismatch", [](auto& p, auto&) { p.entry_sha256 = std::string(64, 'a'); }, "log_plain",
         CoreError::plugin("plugin test's module has changed since it was installed; reinstall it to run it again")},
        {"missing export", [](auto&, auto&) {}, "unexported",
         CoreError::not_found("the module exports no function named not_there")},
    };
    // Each case works on a copy of the fixture's plug-in and a fresh empty input, so no case's
    // change leaks into the next.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = plugin;
        std::string input;
        c.prepare(changed, input);
        auto outcome = run_capability(host, changed, {c.capability, input, std::nullopt, nullptr});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.want);
    }
    // Exactly the limit is accepted; an upper-case digest matches.
    auto exact = plugin;
    // The digest is taken over the module's own bytes and then upper-cased, to show the stored
    // digest is compared without regard to case.
    exact.entry_sha256 = plugins::sha256_file_hex(module_bytes("test_plugin"));
    for (auto& c : *exact.entry_sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 1'048'576 bytes of input is exactly the limit and runs, while the case above with one byte
    // more is refused.
    EXPECT_TRUE(is_ok(run_capability(host, exact, {"log_plain", std::string(1'048'576, 'x'), std::nullopt, nullptr})));
}

TEST_F(RunTest, ModuleFileChecks) {
    auto module_file = m_dir / "test" / "test.wasm";
    // A file holding only four bytes fails as not a WebAssembly module.
    test::write_text_file(module_file, std::string("\0asm", 4));
    EXPECT_EQ(run("log_plain").error(), CoreError::plugin(module_file.string() + " is not a WebAssembly module"));
    // Growing the file past kMaxModuleBytes turns the error into a read failure about size, so
    // size is checked before the contents are judged.
    fs::resize_file(module_file, kMaxModuleBytes + 1);
    EXPECT_EQ(run("log_plain").error(),
              CoreError::plugin("cannot read " + module_file.string() + ": the module is larger than 64 MiB"));
    fs::remove(module_file);
    // Only the prefix is fixed; after the path comes the file system's own message, which varies
    // by platform.
    EXPECT_TRUE(run("log_plain").error().text.starts_with("cannot read " + module_file.string() + ": "));
}

namespace {

// A failure that one of the engine's limits caused names that limit as its case.
// A call stopped by a limit, with the limit the page names.
CoreError limited(std::string text, core::ErrorCase limit, core::ErrorFields fields = {}) {
    // The fields default to empty, so a limit error built without fields compares equal only to an
    // error that carries none.
    return {ErrorKind::Plugin, std::move(text), limit, std::move(fields)};
}

} // namespace

// Engine traps, module-reported errors and malformed replies all fail the run; only the
// limit-caused ones carry an error case and fields.
TEST_F(RunTest, CallFailuresAndReplies) {
    struct Case {
        std::string capability;
        CoreError want;
    };
    Case const cases[] = {
        {"status7",
         limited("plugin call status7 failed: Returned non-zero exit code: 7", core::ErrorCase::PluginExitStatus)},
        {"error_text", CoreError::plugin("plugin call error_text failed: it broke")},
        {"oom", limited("plugin call oom failed: oom", core::ErrorCase::PluginMemoryLimit,
                        {{"limit_bytes", static_cast<std::int64_t>(host.limits.memory_limit_bytes())}})},
        {"bad_handle", CoreError::plugin("plugin call bad_handle failed: invalid memory block handle 99")},
        {"bad_utf8", CoreError::plugin("plugin call bad_utf8 failed: host function argument is not valid UTF-8")},
        {"out_of_bounds", CoreError::plugin("plugin call out_of_bounds failed: out of bounds memory access")},
        {"wrong_signature", CoreError::plugin("plugin call wrong_signature failed: the export wrong_signature must "
                                              "take no arguments and return an i32")},
        {"reply_both", CoreError::plugin("plugin test reported error: m")},
        {"reply_empty_error", CoreError::plugin("plugin test reported error: no message")},
        {"reply_empty", CoreError::plugin("plugin test returned no output")},
        {"big_output_over", CoreError::plugin("plugin test returned more than 1048576 bytes")},
        {"infer_bad_json", CoreError::plugin("plugin call infer_bad_json failed: invalid_input: infer request: ")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.capability);
        auto outcome = run(c.capability);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, c.want.kind);
        EXPECT_EQ(outcome.error().error_case, c.want.error_case);
        EXPECT_EQ(outcome.error().fields, c.want.fields);
        // Text is matched by prefix, so any detail the engine adds after the message does not fail
        // the test; kind, case and fields must match exactly.
        EXPECT_TRUE(outcome.error().text.starts_with(c.want.text)) << outcome.error().text;
    }
    // A module asking for more memory than a plug-in may have is refused at that limit before it runs.
    auto session = new_plugin_session("test", plugin.granted, bridge, host.limits);
    auto refused = call_plugin_entry(host.limits, module_bytes("memory300"), "run", "{}", session);
    ASSERT_FALSE(refused.has_value());
    // 300 pages against a 256-page limit is refused before the module runs, with the same memory
    // case and limit_bytes field as a run that runs out of memory.
    EXPECT_EQ(refused.error(), limited("cannot instantiate plugin: initial memory of 300 pages is above the limit of "
                                       "256 pages",
                                       core::ErrorCase::PluginMemoryLimit,
                                       {{"limit_bytes", static_cast<std::int64_t>(host.limits.memory_limit_bytes())}}));
    // Trailing bytes after the reply and no reply at all are both reported as a malformed reply.
    for (auto capability : {"reply_trailing", "reply_none"})
        EXPECT_TRUE(run(capability).error().text.starts_with("plugin test returned a malformed reply: "));
    // Exactly 1'048'576 bytes of output is accepted, while big_output_over above is refused with
    // the same limit in its message.
    EXPECT_EQ(run("big_output").value().output.size(), 1'048'576u);
    // The grow run still succeeds, reporting "refused" as its output instead of failing the call.
    EXPECT_EQ(run("grow").value().output, "refused");
}

// At installation a module is judged by its initial memory alone: one above the limit is refused as its
// run would be; the limit itself, no memory, or headers this host does not read are let through.
TEST_F(RunTest, TheEntryCheckRefusesOnlyAModuleWhoseInitialMemoryIsAboveTheLimit) {
    // entry_check turns the host's limits into the EntryCheck that installation calls on the
    // copied module.
    auto const check = entry_check(host.limits);
    auto refused = check(module_path("memory300"));
    ASSERT_FALSE(refused.has_value());
    // Unlike the run-time refusal, the installation error adds reason initial_memory alongside
    // limit_bytes.
    EXPECT_EQ(refused.error(), limited("the module's initial memory of 300 pages is above the limit of 256 pages",
                                       core::ErrorCase::PluginMemoryLimit,
                                       {{"limit_bytes", static_cast<std::int64_t>(host.limits.memory_limit_bytes())},
                                        {"reason", std::string("initial_memory")}}));
    // The memory-limit case maps to this interface code whatever the error's text says.
    EXPECT_EQ(core::interface_error_code(refused.error()), "plugin.memory_limit");

    std::string const header("\0asm\x01\0\0\0", 8);
    std::string const custom("\0\x05\x04name", 7); // a custom section, which may stand anywhere
    struct Case {
        std::string name;
        std::string bytes;
        bool refused;
    };
    // Only the first two cases are refused; the one at exactly the limit, one with no memory, a
    // foreign memory form, a truncated file and a non-module all pass, leaving any failure to the
    // run.
    Case const cases[] = {
        {"a custom section, then 300 pages with a maximum",
         header + custom + std::string("\x05\x06\x01\x01\xac\x02\xac\x02", 8), true},
        {"two memories, the second of 257 pages", header + std::string("\x05\x06\x02\0\x01\0\x81\x02", 8), true},
        {"256 pages, the limit", header + std::string("\x05\x04\x01\0\x80\x02", 6), false},
        {"no memory section", header + std::string("\x0a\x01\0", 3), false},
        {"a 64-bit memory", header + std::string("\x05\x04\x01\x04\xac\x02", 6), false},
        {"cut short in the memory section", header + std::string("\x05\x04\x01\0\xac", 5), false},
        {"not a module", "not a module", false},
        {"the test plug-in", module_bytes("test_plugin"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = m_dir / "entry.wasm";
        // Every case overwrites the same file, so each check sees only that case's bytes.
        test::write_text_file(path, c.bytes);
        auto const checked = check(path);
        EXPECT_EQ(!checked.has_value(), c.refused);
        // Any refusal must be the memory-limit case and nothing else.
        if (!checked) {
            EXPECT_EQ(checked.error().error_case, core::ErrorCase::PluginMemoryLimit);
        }
    }
    // A missing file passes the check; reading it fails later, at the run.
    EXPECT_TRUE(is_ok(check(m_dir / "gone.wasm")));
}

// A loop of slow instructions (16 MiB fills) must stop as near its limit as a tight one. Its longer
// limit leaves room for the first fill, whose page faults alone can take a loaded machine 300 ms.
TEST_F(RunTest, TimeLimitStopsARunawayLoop) {
    struct Case {
        std::string capability;
        std::chrono::milliseconds limit;
    };
    for (auto const& c : {Case{"spin", std::chrono::milliseconds(200)}, Case{"fill_spin", std::chrono::seconds(1)}}) {
        SCOPED_TRACE(c.capability);
        // The fixture's limits are changed in place, so each run uses its case's timeout.
        host.limits.call_timeout = c.limit;
        auto started = std::chrono::steady_clock::now();
        auto outcome = run(c.capability);
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(outcome.has_value());
        // The timeout error reports the configured limit in milliseconds: 200 for spin, 1000 for
        // fill_spin.
        EXPECT_EQ(outcome.error(),
                  limited("plugin call " + c.capability + " failed: timeout", core::ErrorCase::PluginTimeLimit,
                          {{"limit_ms", std::int64_t{c.limit.count()}}}));
        // Room for a loaded machine's late wake-ups and the module's set-up, not for a loop the limit misses.
        EXPECT_LT(elapsed, c.limit + std::chrono::seconds(1));
    }
}

// With every grant removed, a refused host call sets the run's error even though the module itself
// ends in its own way.
TEST_F(RunTest, RefusedHostCallsDecideTheFailure) {
    plugin.granted.granted.clear();
    {
        // The braces end the log capture right after the refused inference, so the warning looked
        // up is that run's.
        core::LogCapture capture;
        EXPECT_EQ(run("infer").error(),
                  CoreError::permission_denied("plugin test called quelvarn_infer without the required permission"));
        auto warning = capture.find("refused a host call the plugin has no permission for");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(*warning->field("permission"), "AiInference");
    }
    // The refusal happens before the bridge is reached, so no inference request is recorded.
    EXPECT_TRUE(bridge->infer_requests.empty());
    // 64 host calls is the budget: the 65th call is refused and named in the error, while exactly
    // 64 succeed.
    EXPECT_EQ(run("log65").error(),
              CoreError::permission_denied("plugin test exceeded its budget of 64 host calls at quelvarn_log"));
    EXPECT_TRUE(is_ok(run("log64")));
    // Permissions are restored so that the later runs are refused by budget or input, not by
    // permission.
    plugin.granted.granted = plugin.manifest.permissions;
    EXPECT_EQ(run("log64_get").error(),
              CoreError::permission_denied("plugin test exceeded its budget of 64 host calls at quelvarn_storage_get"));
    EXPECT_EQ(run("infer9").error(),
              CoreError::permission_denied("plugin test exceeded its budget of 64 host calls at quelvarn_infer"));
    // Invalid arguments to a host call become runtime errors that carry the first failure's text.
    EXPECT_EQ(run("infer_empty").error(),
              CoreError::runtime("plugin test could not run: invalid input: prompt must not be empty"));
    EXPECT_EQ(run("get_empty_key").error(),
              CoreError::runtime("plugin test could not run: invalid input: storage key must not be empty"));
    // The bridge's storage failure text reaches the run error after "storage error: ".
    bridge->fail_storage_writes = true;
    EXPECT_EQ(run("set").error(), CoreError::runtime("plugin test could not run: storage error: database is locked"));
}

TEST_F(RunTest, CPluginShoutsThroughTheAbi) {
    // The C module is copied into the package folder, and the manifest is pointed at it with a
    // single capability, shout.
    fs::copy_file(module_path("c_plugin"), m_dir / "test" / "c.wasm");
    plugin.manifest.entrypoint = "c.wasm";
    plugin.manifest.capabilities = {{"shout", "Shout", std::nullopt, std::nullopt}};
    // The input holds quotes and a newline to show the ABI passes bytes through unchanged in both
    // directions.
    auto outcome = run("shout", "hello, \"world\"\n");
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_EQ(outcome->output, "HELLO, \"WORLD\"\n");
    EXPECT_EQ(bridge->log_lines.back().message, "shouting");
}

// Eight runs share the fixture's host and bridge at once; each must succeed and add exactly one
// log line.
TEST_F(RunTest, EightRunsAtOnce) {
    std::vector<core::Thread> threads;
    std::atomic<int> succeeded = 0;
    for (int index = 0; index < 8; ++index)
        threads.push_back(core::spawn_named("plugin-run-" + std::to_string(index), [&] {
                              if (run("log_plain").has_value())
                                  succeeded += 1;
                          }).value());
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, 8);
    EXPECT_EQ(bridge->log_lines.size(), 8u);
}
