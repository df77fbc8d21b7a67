// The hardware commands: the report and the recommendations through the headless harness.

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include <storage/statement.h>

#include <desktop/commands/hardware_commands.h>

#include "runtime_harness_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;
using desktop::runtime_fixture::err_of;
using desktop::runtime_fixture::keys_of;
using desktop::runtime_fixture::ok_of;

TEST(HardwareCommands, ReportBeforeAndWhileAModelRuns) {
    desktop::runtime_fixture::RuntimeDataFolder folder(
        R"({"help_text": "-c, --ctx-size N\n-t,  --threads N\n--model FNAME\n"})");
    folder.install("m");
    storage::AppSettings settings;
    settings.performance_profile = core::PerformanceProfile::Eco;
    settings.memory_policy = core::MemoryPolicy::Advanced;
    // Eco and Advanced are stored before the start, so the report shows "eco" and "advanced".
    folder.store(settings);
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));

    // An unknown argument does not make get_hardware fail.
    auto const hardware = ok_of(*session, "get_hardware", Json{{"ignored", 1}});
    EXPECT_EQ(hardware["arch"], "x86_64");
    EXPECT_GE(hardware["measured_at"].get<std::int64_t>(), 1);

    // With no model loaded, the figures that depend on a loaded model are null.
    auto const idle = ok_of(*session, "get_hardware_report");
    EXPECT_EQ(keys_of(idle),
              (std::vector<std::string>{"hardware", "profile", "budget", "recommended_threads", "swap_is_heavy",
                                        "backend_version", "backend_flag_count", "generations_in_flight",
                                        "budget_after_unload", "loaded_resident_bytes", "policy"}));
    EXPECT_EQ(idle["hardware"]["arch"], "x86_64");
    EXPECT_EQ(idle["profile"], "eco");
    EXPECT_EQ(idle["policy"], "advanced");
    EXPECT_EQ(idle["backend_version"], "llama.cpp 6110");
    EXPECT_EQ(idle["backend_flag_count"], 3);
    EXPECT_EQ(idle["generations_in_flight"], 0);
    EXPECT_TRUE(idle["budget_after_unload"].is_null());
    EXPECT_TRUE(idle["loaded_resident_bytes"].is_null());
    EXPECT_TRUE(idle["budget"]["breakdown"]["recoverable_bytes"].is_null());
    EXPECT_GE(idle["recommended_threads"].get<std::uint32_t>(), 1u);

    // The runtime is started with acceptRisk set, and the reply names model m.
    ASSERT_EQ(ok_of(*session, "start_runtime", Json{{"modelId", "m"}, {"acceptRisk", true}})["model_id"], "m");
    auto const running = ok_of(*session, "get_hardware_report");
    ASSERT_TRUE(running["loaded_resident_bytes"].is_number_unsigned()) << running.dump();
    auto const& after = running["budget_after_unload"];
    // The budget after unload counts the loaded model's resident bytes as recoverable, and its
    // reasons include the key that says so.
    EXPECT_EQ(after["breakdown"]["recoverable_bytes"], running["loaded_resident_bytes"]);
    auto const& reasons = after["reasons"];
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "hardware.budget.includes_recoverable"), reasons.end());

    auto const tiers = ok_of(*session, "get_model_recommendations");
    // Three tiers come back in the order fast, balanced, quality, each with the same four fields.
    ASSERT_EQ(tiers.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(tiers[index]["tier"], (std::array{"fast", "balanced", "quality"})[index]);
        EXPECT_EQ(keys_of(tiers[index]), (std::vector<std::string>{"tier", "model_id", "model_name", "reasons"}));
    }
    auto outcome = session->finish();
    ASSERT_TRUE(is_ok(outcome));
    EXPECT_EQ(outcome->status, 0) << outcome->error_output;
}

TEST(HardwareCommands, UnreadableSettingsFailTheReportAndTheRecommendations) {
    // A fresh folder with no model; the session starts from defaults.
    desktop::runtime_fixture::RuntimeDataFolder folder;
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));
    // Answered once the setup hook has stored the settings it read.
    EXPECT_EQ(ok_of(*session, "get_hardware")["arch"], "x86_64");
    {
        // A settings value that is not text is a storage failure, unlike a malformed record.
        auto database = storage::open_shared_database(folder.data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto locked = storage::lock_database(**database);
        ASSERT_TRUE(is_ok(locked));
        ASSERT_TRUE(is_ok(
            storage::execute_statement(*locked, "UPDATE settings SET value = x'00ff' WHERE key = 'app_settings'")));
    }
    // Both commands read the settings and report the storage code, not a generic error.
    for (auto command : {"get_hardware_report", "get_model_recommendations"})
        EXPECT_EQ(err_of(*session, command)["code"], "storage") << command;
}

} // namespace
} // namespace quelvarn::desktop::commands
