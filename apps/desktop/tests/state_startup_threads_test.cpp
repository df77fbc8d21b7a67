/*
 * Tests the background helpers used at start-up. report_idle_unload turns an idle-unload outcome
 * into at most one log record. start_hardware_monitor repeats a pass at an interval until its
 * handle is released, and start_recovery_thread runs a recovery pass on its own thread and warns
 * with the failure's error code.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <core/log.h>
#include <desktop/state/startup_threads.h>
#include <test_support/eventually.h>

namespace quelvarn::desktop::state {
namespace {

TEST(IdleUnloadReport, LogsOnlyASkipOrAStoppedServer) {
    using Kind = IdleUnloadOutcome::Kind;
    struct Case {
        IdleUnloadOutcome outcome;
        char const* message; // nullptr: nothing logged
        core::LogLevel level;
        char const* field;
        char const* value;
    };
    // Nothing happening and an unload without a pid log nothing. A skip logs at debug with its
    // reason as the error field, and an unload with a pid logs at info with that pid.
    Case const cases[] = {
        {{Kind::Nothing, "", std::nullopt}, nullptr, core::LogLevel::Off, "", ""},
        {{Kind::Skipped, "a generation is in flight", std::nullopt},
         "idle unload skipped",
         core::LogLevel::Debug,
         "error",
         "a generation is in flight"},
        {{Kind::Unloaded, "", 4242}, "released the model after idling", core::LogLevel::Info, "pid", "4242"},
        {{Kind::Unloaded, "", std::nullopt}, nullptr, core::LogLevel::Off, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "nothing");
        core::LogCapture capture;
        report_idle_unload(c.outcome);
        auto records = capture.records();
        if (!c.message) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "quelvarn_desktop::state");
        EXPECT_EQ(*records[0].field(c.field), c.value);
    }
}

TEST(HardwareMonitor, RunsItsPassesUntilReleased) {
    std::atomic<int> passes = 0;
    // Counts passes; each returns an empty outcome, so nothing is logged.
    auto pass = [&passes] {
        ++passes;
        return IdleUnloadOutcome{};
    };
    {
        auto monitor = start_hardware_monitor(pass, std::chrono::milliseconds(5));
        ASSERT_NE(monitor, nullptr);
        EXPECT_TRUE(quelvarn::test::eventually([&] { return passes >= 2; }, quelvarn::test::kPatience));
    }
    // Released while it sleeps for an hour: the wait ends at once and no further pass runs.
    auto const before = passes.load();
    auto const started = std::chrono::steady_clock::now();
    // Releasing the handle at once must end an hour-long wait promptly, and the new monitor runs
    // no pass at all, so its first pass only comes after the interval.
    start_hardware_monitor(pass, std::chrono::hours(1)).reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, quelvarn::test::kPatience);
    EXPECT_EQ(passes, before);
}

TEST(RecoveryThread, WarnsWithTheFailuresInterfaceCode) {
    core::LogCapture capture;
    std::promise<void> ran;
    auto done = ran.get_future();
    // The pass signals through the promise and then fails with insufficient memory; the warning is
    // written after the pass returns, so the test polls for it.
    auto started = start_recovery_thread([&ran]() -> core::Status {
        ran.set_value();
        return core::fail(core::CoreError::insufficient_memory("the model does not fit"));
    });
    ASSERT_TRUE(started.has_value());
    done.wait();
    // The warning follows the pass on the same thread.
    EXPECT_TRUE(quelvarn::test::eventually([&] { return capture.contains("startup model recovery failed"); },
                                           quelvarn::test::kPatience));
    auto warning = capture.find("startup model recovery failed");
    ASSERT_TRUE(warning);
    // The code field holds the error kind's name, insufficient_memory.
    EXPECT_EQ(*warning->field("code"), "insufficient_memory");
}

} // namespace
} // namespace quelvarn::desktop::state
