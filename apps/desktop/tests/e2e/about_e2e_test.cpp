// The About view in the real window under Xvfb: "Check for updates" against a local HTTPS stand-in
// serving the manifest. Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <storage/database.h>
#include <storage/settings.h>
#include <test_support/driver_session.h>
#include <test_support/https_stand_in.h>
#include <test_support/temp_dir.h>

namespace quelvarn {
namespace {

TEST(DesktopAbout, CheckForUpdatesShowsTheNewerVersion) {
    auto stand_in = test::HttpsStandIn::start();
    ASSERT_TRUE(is_ok(stand_in));
    (*stand_in)->serve("/latest.json", R"({"version":"1.2.0"})");
    test::TempDir folder;
    test::ScopedEnv home("HOME", folder.path().c_str());
    test::ScopedEnv data_home("XDG_DATA_HOME", (folder / "data-home").c_str());
    test::ScopedEnv automation("QUELVARN_WINDOW_AUTOMATION", "1");
    test::ScopedEnv url("QUELVARN_UPDATE_URL", (*stand_in)->url("/latest.json").c_str());
    test::ScopedEnv ca("QUELVARN_CA_FILE", (*stand_in)->ca_file().c_str());
    auto data = folder / "data-home" / "com.quelvarn.desktop";
    {
        storage::AppSettings settings;
        settings.onboarding_completed = true;
        auto database = storage::open_shared_database(data / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
    }
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_EQ(d.wait_for("[...document.querySelectorAll('nav button')].some(b => b.textContent === 'About')"), true);
    d.run_sync("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'About').click()");
    auto check = d.element("[data-testid=about-check-update]");
    ASSERT_FALSE(check.empty()) << d.log();
    d.click(check);
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-update]')"), true)
        << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=about-update]').textContent"),
              "Version 1.2.0 is available; you have 1.1.0-beta.4.");
    EXPECT_EQ((*stand_in)->requests().size(), 1u);
}

} // namespace
} // namespace quelvarn
