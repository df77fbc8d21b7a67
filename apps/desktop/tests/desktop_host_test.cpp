// The desktop host: the quota of plug-in storage under concurrent writers, the plug-in
// log ring, the clipboard with and without a window, and the run deadline.

#include <desktop/desktop_host.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/log.h>
#include <plugin_host/session.h>
#include <test_support/headless_app_handle.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

using plugin_host::PluginLogLevel;

// Each call opens its own connection to the same quelvarn.db, which gives the racing test two
// writers on one file.
storage::SharedDatabase open_database(test::TempDir const& dir) {
    auto database = storage::open_shared_database(dir / "quelvarn.db");
    EXPECT_TRUE(database.has_value());
    return *database;
}

// Writers on two connections of one file (the window and a command line) race to the quota: the
// measure, the old-value read and the write are one step, so the quota holds.
TEST(DesktopHost, RacingWritersNeverPassTheQuota) {
    test::TempDir dir;
    auto first = std::make_shared<DesktopHost>(nullptr, open_database(dir), nullptr);
    auto second = std::make_shared<DesktopHost>(nullptr, open_database(dir), nullptr);
    plugin_host::PluginLimits limits;
    // A 2000-byte quota, exactly twenty of the 100-byte entries written below.
    limits.storage_quota_bytes = 2000;
    plugins::PermissionGrant grant;
    grant.granted = {plugins::Permission::StorageLocal};
    std::atomic<int> refused{0};
    auto writer = [&](std::shared_ptr<DesktopHost> host, char name) {
        for (int i = 0; i < 20; ++i) {
            // Each write goes through a new plugin session for "p", so the quota is counted from
            // the database and not from a session.
            auto session = plugin_host::new_plugin_session("p", grant, host, limits);
            // The key is the writer's letter and two digits, such as "a07", and the value is 97
            // 'v's: 3 + 97 = 100 bytes for each entry.
            auto pair = fmt::format(R"({{"key":"{}{:02}","value":"{}"}})", name, i, std::string(97, 'v'));
            if (!plugin_host::call_host_function(session, "quelvarn_storage_set", pair).ok)
                ++refused;
        }
    };
    std::thread one(writer, first, 'a');
    std::thread two(writer, second, 'b');
    one.join();
    two.join();
    // Of the 40 writes, 20 fit and 20 are refused; either host would report the same usage, since
    // both read the same file.
    EXPECT_EQ(first->storage_bytes_used("p"), 2000u);
    EXPECT_EQ(refused.load(), 20);
}

TEST(DesktopHost, LogKeepsTheLastLinesEscaped) {
    test::TempDir dir;
    DesktopHost host(nullptr, open_database(dir), nullptr);
    EXPECT_TRUE(host.plugin_logs().empty());
    core::LogCapture capture;
    ASSERT_TRUE(host.log("p", PluginLogLevel::Error, "a\nb\x1b[31m").has_value());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // A plugin's Error line reaches the core log at Info level, with the newline and escape byte
    // written out as text.
    EXPECT_EQ(records[0].level, core::LogLevel::Info);
    EXPECT_EQ(records[0].message, "a\\nb\\u001b[31m");
    // The ring keeps each line with its level and the plugin's id in front.
    EXPECT_EQ(host.plugin_logs(), std::vector<std::string>{"[error] p: a\\nb\\u001b[31m"});
    for (int i = 1; i < 250; ++i)
        ASSERT_TRUE(host.log("p", PluginLogLevel::Debug, std::to_string(i)).has_value());
    auto lines = host.plugin_logs();
    // 1 + 249 = 250 lines were logged and the ring keeps the last 200, so the oldest kept is "50"
    // and the newest is "249".
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "[debug] p: 50");
    EXPECT_EQ(lines.back(), "[debug] p: 249");
}

TEST(DesktopHost, ClipboardThroughTheWindowOnly) {
    test::TempDir dir;
    DesktopHost headless(nullptr, open_database(dir), nullptr);
    core::LogCapture capture;
    auto const unsupported = core::CoreError::unsupported("the clipboard is only available while the window is open");
    // With no app handle, both clipboard calls fail as unsupported.
    EXPECT_EQ(headless.clipboard_read("p").error(), unsupported);
    EXPECT_EQ(headless.clipboard_write("p", "x").error(), unsupported);
    EXPECT_EQ(capture.records().size(), 2u); // the info lines come first

    test::HeadlessAppHandle handle;
    DesktopHost windowed(&handle, open_database(dir), nullptr);
    ASSERT_TRUE(windowed.clipboard_write("p", "copied").has_value());
    EXPECT_EQ(windowed.clipboard_read("p").value(), "copied");
    handle.set_clipboard_failure("no display");
    // A failure from the window's clipboard becomes an io error with the direction of the call in
    // front of its text.
    EXPECT_EQ(windowed.clipboard_read("p").error(), core::CoreError::io("cannot read the clipboard: no display"));
    EXPECT_EQ(windowed.clipboard_write("p", "x").error(),
              core::CoreError::io("cannot write the clipboard: no display"));
}

TEST(DesktopHost, InferenceAtTheDeadlineNeverReachesTheRuntime) {
    test::TempDir dir;
    DesktopHost host(nullptr, open_database(dir), nullptr); // no runtime: reaching it would crash
    auto refused = host.infer_before_deadline("p", {"hi", std::nullopt, std::nullopt, std::nullopt},
                                              std::chrono::steady_clock::now());
    // A deadline equal to now already counts as passed.
    EXPECT_EQ(refused.error(), core::CoreError::runtime("the plugin's time limit has passed"));
}

} // namespace
} // namespace quelvarn::desktop
