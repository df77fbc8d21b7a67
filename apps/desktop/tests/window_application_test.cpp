/*
 * Tests make_window_application started with no data folder given. The data folder comes from
 * XDG_DATA_HOME. on_setup reports a failed start through the handle's exit status. Commands still
 * answer after a failed start, with an error string in place of a value.
 */
#include <gtest/gtest.h>

#include <desktop/window_application.h>
#include <test_support/headless_app_handle.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

TEST(WindowApplication, SetsUpOnTheDefaultDataFolderAndServesCommands) {
    test::TempDir dir;
    test::ScopedEnv data_home("XDG_DATA_HOME", dir.path().c_str());
    test::HeadlessAppHandle handle;
    auto application = make_window_application(std::nullopt);
    application.on_setup(handle);
    EXPECT_FALSE(handle.exit_status());

    platform::CommandReply reply{};
    application.commands("app_info", nlohmann::json::object(), [&](platform::CommandReply answer) { reply = answer; });
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // The default data folder is XDG_DATA_HOME joined with com.quelvarn.desktop.
    EXPECT_EQ(reply.value["data_dir"], (dir / "com.quelvarn.desktop").string());
    application.on_exit();
}

TEST(WindowApplication, AFailedStartAsksTheWindowToEnd) {
    test::TempDir dir;
    // A plain file takes the data folder's path, so the folder cannot be made and on_setup asks
    // for exit status 1.
    test::write_text_file(dir / "com.quelvarn.desktop", "a file where the data folder belongs");
    test::ScopedEnv data_home("XDG_DATA_HOME", dir.path().c_str());
    test::HeadlessAppHandle handle;
    auto application = make_window_application(std::nullopt);
    application.on_setup(handle);
    EXPECT_EQ(handle.exit_status(), 1);

    platform::CommandReply reply{};
    application.commands("app_info", nlohmann::json::object(), [&](platform::CommandReply answer) { reply = answer; });
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.is_string());
    application.on_exit();
}

} // namespace
} // namespace quelvarn::desktop
