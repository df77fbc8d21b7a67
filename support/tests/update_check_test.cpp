// The update check: the manifest reader, the version order, and whole checks against a local HTTPS
// stand-in, and the host named in the failure texts.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <support/update_check.h>
#include <support/update_endpoint.h>

#include <test_support/eventually.h>
#include <test_support/https_stand_in.h>
#include <test_support/temp_dir.h>

namespace quelvarn::support {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRunning = "1.1.0-beta.4";

core::Result<UpdateInfo> check_manifest(std::string_view body) {
    return compare_with_manifest(TRY(parse_latest_manifest(body)), kRunning, "linux-x86_64");
}

TEST(UpdateCheck, ManifestAgainstTheRunningVersion) {
    struct Case {
        std::string_view body;
        std::string_view latest;
        bool newer;
    };
    Case const cases[] = {
        {R"({"version":"1.1.0-beta.4"})", "1.1.0-beta.4", false},
        {R"({"version":"1.1.0"})", "1.1.0", true},
        {R"({"version":"1.1.0-beta.10"})", "1.1.0-beta.10", true},
        {R"({"version":"1.1.0-beta.4+build.7"})", "1.1.0-beta.4+build.7", true},
        {R"({"version":"1.1.0-beta.3"})", "1.1.0-beta.3", false},
        {R"({"version":"v1.2.0"})", "v1.2.0", true},
        {R"({"version":"  2.0.0 \n"})", "2.0.0", true},
        {R"({"version":"9.0.0","platforms":{"linux-x86_64":"1.0.0","macos-arm64":"9.9.9"}})", "1.0.0", false},
        {R"({"version":"9.0.0","platforms":{"macos-arm64":"1.0.0"}})", "9.0.0", true},
        {R"({"version":"1.0.0","platforms":null,"notes":[1,{"x":2}]})", "1.0.0", false},
        {R"(["1.0.0",{"linux-x86_64":"3.0.0"}])", "3.0.0", true},
        {R"(["1.2.0"])", "1.2.0", true},
        {"  {\"version\":\"1.1.0-beta.4\"}\n\t ", "1.1.0-beta.4", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto info = check_manifest(c.body);
        ASSERT_TRUE(info.has_value()) << info.error().text;
        EXPECT_EQ(info->current, kRunning);
        EXPECT_EQ(info->latest, c.latest);
        EXPECT_EQ(info->newer_available, c.newer);
        EXPECT_EQ(info->download_page, download_page());
    }
}

TEST(UpdateCheck, RefusedManifestsAndVersions) {
    struct Case {
        std::string_view body;
        std::string_view cause; // contained in the failure
        core::ErrorKind kind = core::ErrorKind::InvalidInput;
    };
    Case const cases[] = {
        {R"({})", "missing field `version`"},
        {R"({"platforms":{}})", "missing field `version`"},
        {R"({"version":"1.0.0","platforms":{},"platforms":null})", "duplicate field `platforms`"},
        {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate field `version`"},
        {R"({"version":5})", "invalid type: integer `5`, expected a string"},
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"version":"1.0.0","platforms":{"other":true}})", "invalid type: boolean `true`, expected a string"},
        {R"({"version":"1.0.0","platforms":"linux"})", "expected a map"},
        {R"({"version":"1.0.0"} x)", ""},
        {R"([])", "invalid length 0"},
        {R"(["1.0.0",{},3])", "invalid length 3"},
        {R"(12)", "expected a manifest object or array"},
        {R"("1.2.0")", "invalid type: string \"1.2.0\", expected a manifest object or array"},
        {R"(<html>)", ""},
        {R"({"version":"2.0"})", "not a version: 2.0: "},
        {R"({"version":"vv"})", "not a version: : "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto info = check_manifest(c.body);
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error().kind, c.kind);
        EXPECT_NE(info.error().text.find(c.cause), std::string::npos) << info.error().text;
        EXPECT_EQ(info.error().text.find("duplicate key"), std::string::npos);
    }
}

TEST(UpdateCheck, JsonFormAndCommandLineText) {
    UpdateInfo info{"1.1.0-beta.4", "v1.2.0", true, "https://example.test/download"};
    EXPECT_EQ(update_info_json(info).dump(), R"({"current":"1.1.0-beta.4","latest":"v1.2.0","newer_available":true,)"
                                             R"("download_page":"https://example.test/download"})");
    EXPECT_EQ(update_check_text(info),
              "current   1.1.0-beta.4\nlatest    v1.2.0\nA newer version is available: https://example.test/download");
    info.newer_available = false;
    EXPECT_EQ(update_check_text(info), "current   1.1.0-beta.4\nlatest    v1.2.0\nThis is the latest version.");
}

TEST(HostOfUrl, Table) {
    std::pair<std::string, std::string_view> const cases[] = {
        {"https://quelvarn.app/latest.json", "quelvarn.app"},
        {"https://127.0.0.1:8443/latest.json", "127.0.0.1"},
        {"https://user:secret@updates.example:1/x?y", "updates.example"},
        {"https://[::1]:8443/latest.json", "[::1]"},
        {"https://host.only", "host.only"},
    };
    for (auto const& [url, want] : cases)
        EXPECT_EQ(host_of_url(url), want) << url;
}

struct StandInCheck : ::testing::Test {
    void SetUp() override {
        auto started = test::HttpsStandIn::start();
        ASSERT_TRUE(is_ok(started));
        stand_in = std::move(*started);
    }
    UpdateSource source(std::chrono::milliseconds timeout = kUpdateCheckTimeout) const {
        return {stand_in->url("/latest.json"), "127.0.0.1", timeout, stand_in->ca_file()};
    }
    std::unique_ptr<test::HttpsStandIn> stand_in;
};

TEST_F(StandInCheck, AnswersAndFailures) {
    stand_in->serve("/latest.json", R"({"version":"1.2.0"})");
    auto newer = fetch_update_info(source());
    ASSERT_TRUE(is_ok(newer));
    EXPECT_EQ(*newer, (UpdateInfo{"1.1.0-beta.4", "1.2.0", true, std::string(download_page())}));

    stand_in->set_fault("/latest.json", test::StandInFault::answer(503));
    auto refused = fetch_update_info(source());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(core::interface_error_code(refused.error()), "network");
    EXPECT_TRUE(refused.error().text.starts_with("could not reach 127.0.0.1: ")) << refused.error().text;

    stand_in->clear_faults();
    stand_in->serve("/latest.json", R"({"version":"1.2.0","pad":")" + std::string(70 * 1024, 'x') + "\"}");
    auto oversized = fetch_update_info(source());
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error().text, "127.0.0.1 gave an unreadable answer: the answer is longer than 65536 bytes");

    stand_in->serve("/latest.json", R"({"version":"1.2.0","version":"1.3.0"})");
    auto duplicate = fetch_update_info(source());
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(duplicate.error().text, "127.0.0.1 gave an unreadable answer: duplicate field `version`");

    // Without the stand-in's certificate the answer is not trusted.
    auto untrusted = source();
    untrusted.extra_ca_file.reset();
    auto tls = fetch_update_info(untrusted);
    ASSERT_FALSE(tls.has_value());
    EXPECT_TRUE(tls.error().text.starts_with("could not reach 127.0.0.1: ")) << tls.error().text;
}

TEST_F(StandInCheck, AHeldAnswerEndsAfterTheTimeOut) {
    stand_in->set_fault("/latest.json", test::StandInFault::of(test::StandInFault::Kind::SilentBeforeHead));
    auto const started = std::chrono::steady_clock::now();
    auto held = fetch_update_info(source());
    auto const took = std::chrono::steady_clock::now() - started;
    stand_in->release();
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().text.starts_with("could not reach 127.0.0.1: ")) << held.error().text;
    // Not before the 15 s time-out (the clock here started first), and not held until the stand-in lets go.
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, test::kPatience);
}

} // namespace
} // namespace quelvarn::support
