// Modules written to exhaust the host: each must fail fast and small. Every module runs in a child
// process so that its peak resident memory can be measured alone.

#include <plugin_host/engine.h>

#include <chrono>

#include <gtest/gtest.h>

#include <test_support/eventually.h>
#include <test_support/forked_child.h>

#include "plugin_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugin_host;

namespace {

struct ChildRun {
    engine::CallStage stage;
    std::string failure;
    long peak_kib;
    std::chrono::milliseconds elapsed;
};

// Runs the module's "run" export in a forked child, so that its peak memory is its own.
ChildRun run_in_child(std::string const& bytes, int timeout_ms) {
    auto started = std::chrono::steady_clock::now();
    auto run = test::run_in_forked_child([&] {
        engine::EngineLimits limits;
        limits.call_timeout_ms = timeout_ms;
        auto result = engine::call_export(bytes, "run", "{}", limits, {});
        return std::to_string(static_cast<int>(result.stage)) + "\n" + result.failure;
    });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto const& message = run.output;
    auto newline = message.find('\n');
    if (newline == std::string::npos)
        return {engine::CallStage::Done, "child died: " + message, run.peak_kib, elapsed};
    return {static_cast<engine::CallStage>(std::stoi(message.substr(0, newline))), message.substr(newline + 1),
            run.peak_kib, elapsed};
}

} // namespace

TEST(HostileModules, FailFastAndSmall) {
    struct Case {
        std::string module;
        engine::CallStage stage;
        std::string failure; // the failure text contains this
    };
    Case const cases[] = {
        {"memory300", engine::CallStage::Instantiate, "initial memory of 300 pages is above the limit of 256 pages"},
        {"memory65536", engine::CallStage::Instantiate, "initial memory of 65536 pages"},
        {"two_memories", engine::CallStage::Instantiate, "memor"},
        {"imported_memory", engine::CallStage::Instantiate, "imported memory is not allowed: quelvarn.memory"},
        {"imported_global", engine::CallStage::Instantiate, "imported global is not allowed: quelvarn.g"},
        {"imported_table", engine::CallStage::Instantiate, "imported table is not allowed: quelvarn.t"},
        {"wasi", engine::CallStage::Instantiate, "unknown import wasi_snapshot_preview1.fd_write"},
        {"big_table", engine::CallStage::Instantiate, "a table of 100000 entries is above the limit of 65536"},
        {"looping_start", engine::CallStage::Instantiate, "timeout"},
        {"trapping_start", engine::CallStage::Instantiate, "unreachable"},
        {"many_locals", engine::CallStage::Instantiate, "parameters and locals, above the limit of 4096"},
        {"max_locals", engine::CallStage::Instantiate, ""},
        {"many_params", engine::CallStage::Instantiate, "5000 parameters and locals"},
        {"recursion", engine::CallStage::Call, "call stack exhausted"},
        {"wide_recursion", engine::CallStage::Call, "oom"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.module);
        // Only the module meant to time out gets a short limit: on a loaded machine filling the value
        // stack can take longer than that, and the time limit must not win the race to its refusal.
        auto result = run_in_child(module_bytes(c.module), c.failure == "timeout" ? 500 : 5000);
        EXPECT_EQ(result.stage, c.stage) << result.failure;
        EXPECT_NE(result.failure.find(c.failure), std::string::npos) << result.failure;
        // A refusal, not a hang: loose enough for a loaded or sanitized build.
        EXPECT_LT(result.elapsed, test::kPatience);
        EXPECT_LT(result.peak_kib, 100 * 1024);
        std::cout << c.module << ": " << result.elapsed.count() << " ms, " << result.peak_kib / 1024 << " MiB, "
                  << result.failure << "\n";
    }
}
