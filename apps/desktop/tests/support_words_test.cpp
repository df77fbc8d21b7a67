// The support words: the diagnostics report exported through the harness and saved, and the update
// check through the command line against a local HTTPS stand-in.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <support/update_check.h>

#include <test_support/command_harness_client.h>
#include <test_support/https_stand_in.h>
#include <test_support/temp_dir.h>

#include "cli_run_fixture.h"

namespace quelvarn::desktop {
namespace {

using support::download_page;

// The report makes a round trip: export_diagnostics returns it as text, save_text_file writes it
// to a file, and the file must match it byte for byte. With HOME set to the temporary folder, the
// data folder shows as ~/data and the folder's full path appears nowhere in the report.
TEST(DiagnosticsReport, ExportedThroughTheHarnessAndSavedAsText) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().c_str());
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    auto exported = session->call("export_diagnostics");
    ASSERT_TRUE(is_ok(exported));
    ASSERT_TRUE(exported->contains("ok")) << exported->dump();
    auto report = (*exported)["ok"].get<std::string>();
    auto target = dir / "out" / "quelvarn-diagnostics.txt";
    std::filesystem::create_directories(target.parent_path());
    auto saved = session->call("save_text_file", core::Json{{"path", target.string()}, {"contents", report}});
    ASSERT_TRUE(is_ok(saved));
    ASSERT_TRUE(saved->contains("ok")) << saved->dump();
    auto written = test::read_text_file(target);
    EXPECT_EQ(written, report);
    EXPECT_TRUE(written.starts_with("Quelvarn diagnostics\n"));
    EXPECT_NE(written.find("\ndata folder      ~/data\n"), std::string::npos) << written;
    EXPECT_EQ(written.find(dir.path().string()), std::string::npos) << written;
}

TEST(UpdateWord, PrintsThreeLinesOrTheErrorLine) {
    auto started = test::HttpsStandIn::start();
    ASSERT_TRUE(is_ok(started));
    auto& stand_in = *started;
    cli::cli_fixture::CliFixture cli;
    test::ScopedEnv url("QUELVARN_UPDATE_URL", stand_in->url("/latest.json").c_str());
    test::ScopedEnv ca("QUELVARN_CA_FILE", stand_in->ca_file().c_str());

    // The served version equals the build's own, 1.1.0-beta.4, so the last line says this is the
    // latest.
    stand_in->serve("/latest.json", R"({"version":"1.1.0-beta.4"})");
    auto same = cli.run({"update"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "current   1.1.0-beta.4\nlatest    1.1.0-beta.4\nThis is the latest version.\n");

    // A bare array with the version first is read too, and the words after update leave the output
    // unchanged. The last line names download_page().
    stand_in->serve("/latest.json", R"(["1.2.0",null])");
    auto newer = cli.run({"update", "check", "ignored"});
    EXPECT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(newer.out, fmt::format("current   1.1.0-beta.4\nlatest    1.2.0\nA newer version is available: {}\n",
                                     download_page()));

    // 2.0 has no patch number, so the version is rejected and the command exits 1 with an
    // invalid_input error line.
    stand_in->serve("/latest.json", R"({"version":"2.0"})");
    auto bad = cli.run({"update"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error [invalid_input]: invalid input: not a version: 2.0: unexpected end of input after "
                       "minor version number\n");
}

} // namespace
} // namespace quelvarn::desktop
