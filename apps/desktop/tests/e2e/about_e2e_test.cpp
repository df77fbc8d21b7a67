// The About view in the real window under Xvfb: the build's facts and folders, the licence notices,
// "Check for updates" against a local HTTPS stand-in serving the manifest (and, in German, with the
// server out of reach), and the diagnostics export through the dialog stand-in. Needs DISPLAY and WebKitWebDriver on
// PATH; scripts/e2e sets both.
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <test_support/driver_session.h>
#include <test_support/https_stand_in.h>
#include <test_support/temp_dir.h>

#include "on_screen.h"
#include "stored_settings.h"
#include "test_paths.h"

namespace quelvarn {
namespace {

std::string text_of(test::DriverSession& d, std::string const& css) {
    // Optional chaining gives null when nothing matches, and any answer that is not a string gives
    // "".
    auto text = d.run_sync("return document.querySelector('" + css + "')?.textContent ?? null");
    return text.is_string() ? text.get<std::string>() : "";
}

// A finished first run and the window opened on About; the environment is what the window reads.
class AboutView : public ::testing::Test {
protected:
    void SetUp() override {
        auto stand_in = test::HttpsStandIn::start();
        ASSERT_TRUE(is_ok(stand_in));
        // The fixture keeps the server for the whole test, so that its requests can be counted
        // afterwards.
        m_stand_in = std::move(*stand_in);
        // The manifest names 1.2.0, newer than the build's 1.1.0-beta.4, so the check has an
        // update to report.
        m_stand_in->serve("/latest.json", R"({"version":"1.2.0"})");
        // std::list builds each ScopedEnv in place and never moves it, and keeps every variable
        // set until the fixture is destroyed.
        m_env.emplace_back("HOME", m_folder.path().c_str());
        m_env.emplace_back("XDG_DATA_HOME", (m_folder / "data-home").c_str());
        m_env.emplace_back("QUELVARN_WINDOW_AUTOMATION", "1");
        m_env.emplace_back("QUELVARN_UPDATE_URL", m_stand_in->url("/latest.json").c_str());
        m_env.emplace_back("QUELVARN_CA_FILE", m_stand_in->ca_file().c_str());
        // Each line of this file answers one file dialog, such as the save dialog in the export
        // test.
        m_env.emplace_back("QUELVARN_TEST_DIALOGS", dialogs().c_str());
        ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data()));
    }

    // The data folder lies under XDG_DATA_HOME in the folder named after the app's id, so the
    // paths it shows can be predicted.
    std::filesystem::path data() const { return m_folder / "data-home" / "com.quelvarn.desktop"; }
    std::filesystem::path dialogs() const { return m_folder / "dialog-answers.jsonl"; }

    void open_about(test::DriverSession& d) {
        ASSERT_TRUE(d.started()) << d.log();
        // The nav button is found by its text, so this works only with the English window.
        ASSERT_EQ(d.wait_for("[...document.querySelectorAll('nav button')].some(b => b.textContent === 'About')"),
                  true);
        d.run_sync("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'About').click()");
        // The folders section being present is taken to mean that the view has loaded.
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-folders]')"), true) << d.log();
    }

    // m_folder is declared first, so it is destroyed last, after the variables that point into it
    // have been restored.
    test::TempDir m_folder;
    std::list<test::ScopedEnv> m_env;
    std::unique_ptr<test::HttpsStandIn> m_stand_in;
};

TEST_F(AboutView, ShowsTheBuildItsFoldersAndTheNotices) {
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_about(d);
    auto credits = text_of(d, "[data-testid=about-credits]");
    EXPECT_NE(credits.find("1.1.0-beta.4"), std::string::npos) << credits;
    EXPECT_NE(credits.find("linux / x86_64"), std::string::npos) << credits;
    auto folders = text_of(d, "[data-testid=about-folders]");
    // The models and plugins folders are expected inside the data folder.
    for (auto const& folder : {data(), data() / "models", data() / "plugins"})
        EXPECT_NE(folders.find(folder.string()), std::string::npos) << folder << " in " << folders;

    test::press(d, "[data-testid=about-notices-toggle]");
    ASSERT_EQ(d.wait_for("!!document.getElementById('third-party-notices')"), true);
    // The notices file is found two levels up from the program, so /x/bin/app reads
    // /x/share/quelvarn/THIRD_PARTY_NOTICES.txt.
    auto notices = core::read_file(std::filesystem::path(QUELVARN_DESKTOP_APP).parent_path().parent_path() /
                                   "share/quelvarn/THIRD_PARTY_NOTICES.txt");
    ASSERT_TRUE(notices.has_value());
    // The text shown must be the whole file, unchanged.
    EXPECT_EQ(d.run_sync("return document.getElementById('third-party-notices').textContent"), *notices);
}

TEST_F(AboutView, CheckForUpdatesShowsTheNewerVersion) {
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_about(d);
    test::press(d, "[data-testid=about-check-update]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-update]')"), true)
        << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(text_of(d, "[data-testid=about-update]"), "Version 1.2.0 is available; you have 1.1.0-beta.4.");
    // A single check makes exactly one request for the manifest.
    EXPECT_EQ(m_stand_in->requests().size(), 1u);
}

// With the update server out of reach, the German window says that it could not be reached and why,
// with the back end's English under "Technical details", as a download does.
TEST_F(AboutView, InGermanAnUpdateCheckWithTheServerOutOfReachSaysWhy) {
    // Set after SetUp, so this unreachable port 1 overrides the fixture's update URL for this test
    // only.
    test::ScopedEnv offline("QUELVARN_UPDATE_URL", "https://127.0.0.1:1/latest.json");
    storage::AppSettings settings;
    settings.language = storage::Language::De;
    // Stored a second time, so the window opens in German.
    ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data(), settings));
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_EQ(d.wait_for("[...document.querySelectorAll('nav button')].some(b => b.textContent === 'Über')"), true);
    d.run_sync("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'Über').click()");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-check-update]')"), true) << d.log();
    test::press(d, "[data-testid=about-check-update]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-error]')"), true)
        << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(text_of(d, "[data-testid=about-error]"),
              "Quelvarn konnte den Server nicht erreichen. Prüfe die Internetverbindung und versuche es erneut.");
    // The cause names the host that refused the connection.
    EXPECT_EQ(text_of(d, "[data-testid=about-error-cause]"), "127.0.0.1 hat keine Verbindung angenommen.");
    EXPECT_NE(text_of(d, "[data-testid=about-error-details]").find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text_of(d, "[data-testid=about-error-details] summary"), "Technische Einzelheiten");
    // The local server got no request, since the check went only to the unreachable URL.
    EXPECT_TRUE(m_stand_in->requests().empty());
}

TEST_F(AboutView, ExportDiagnosticsWritesTheReportWhereTheSaveDialogSays) {
    auto target = m_folder / "exports" / "report.txt";
    std::filesystem::create_directories(target.parent_path());
    // The save dialog will answer with this path, written as one JSON string on its own line.
    std::ofstream(dialogs()) << nlohmann::json(target.string()).dump() << "\n";
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_about(d);
    test::press(d, "[data-testid=about-export]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=about-saved]')"), true)
        << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(text_of(d, "[data-testid=about-saved]"),
              "Diagnostics saved to " + target.string() + ". They contain no chats, documents or folder names.");
    auto report = core::read_file(target);
    ASSERT_TRUE(report.has_value());
    EXPECT_NE(report->find("data folder"), std::string::npos) << *report;
    // HOME is m_folder, so a report that contains its path would give away the folder names.
    EXPECT_EQ(report->find(m_folder.path().string()), std::string::npos) << "the home folder is in the report";
}

} // namespace
} // namespace quelvarn
