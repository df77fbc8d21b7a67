// The hardware commands: the swap rule and the catalogue ranking on their own, the report and the
// recommendations through the headless harness.

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include <storage/statement.h>

#include <desktop/commands/hardware_commands.h>
#include <desktop/commands/model_recommendations.h>

#include "runtime_harness_fixture.h"

namespace quelvarn::desktop::commands {
namespace {

using core::Json;
using core::OrderedJson;
using desktop::test::err_of;
using desktop::test::keys_of;
using desktop::test::ok_of;

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(SwapIsHeavy, QuarterOfTheSwapOrTenthOfTheMemory) {
    struct Case {
        std::optional<std::uint64_t> used;
        std::optional<std::uint64_t> total;
        std::optional<std::uint64_t> memory;
        bool heavy;
    };
    Case const cases[] = {
        {3 * kGiB, 8 * kGiB, std::nullopt, true},   // 12 GiB > 8 GiB
        {2 * kGiB, 8 * kGiB, std::nullopt, false},  // exactly a quarter
        {1 * kGiB, 8 * kGiB, 16 * kGiB, false},     // 10 GiB < 16 GiB
        {2 * kGiB, 16 * kGiB, 16 * kGiB, true},     // 20 GiB > 16 GiB
        {5 * kGiB, 0, 16 * kGiB, false},            // no swap at all
        {5 * kGiB, std::nullopt, 16 * kGiB, false}, // swap size unknown
        {std::nullopt, 8 * kGiB, 16 * kGiB, false},
    };
    for (auto const& c : cases) {
        hardware::HardwareProfile profile;
        profile.swap_used_bytes = c.used;
        profile.swap_total_bytes = c.total;
        profile.total_memory_bytes = c.memory;
        SCOPED_TRACE(testing::Message() << c.used.value_or(0) << " of " << c.total.value_or(0));
        EXPECT_EQ(swap_is_heavy(profile), c.heavy);
    }
}

// A calm machine whose balanced budget is exactly 10 GiB: needs up to 8 GiB fit comfortably, up to
// 10 GiB tightly.
hardware::HardwareProfile ten_gib_budget() {
    hardware::HardwareProfile profile;
    profile.available_memory_bytes = 10 * kGiB + 1610612736;
    profile.memory_pressure = hardware::MemoryPressure::Normal;
    profile.paging = {0.0, 0.0, 1.0, 4096};
    return profile;
}

// "id reason,reason" per tier, the models.why. prefix left out; "-" for no model.
std::vector<std::string> summary(Recommendations const& tiers) {
    std::vector<std::string> lines;
    for (auto const& tier : tiers) {
        std::string line = tier.model_id.value_or("-") + " ";
        for (auto const& reason : tier.reasons)
            line += (line.back() == ' ' ? "" : ",") + reason.substr(std::string_view("models.why.").size());
        lines.push_back(line);
    }
    return lines;
}

TEST(RecommendModels, TiersFromWhatFits) {
    struct Entry {
        std::string id;
        std::optional<double> need_gib;
    };
    struct Case {
        std::vector<Entry> catalog;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        {{{"a", 20}, {"b", 30}, {"unpublished", std::nullopt}}, {"- nothing_fits", "- nothing_fits", "- nothing_fits"}},
        {{{"big", 20}, {"s", 4}}, {"s fast,only_one_fits", "s balanced,only_one_fits", "s quality,only_one_fits"}},
        {{{"t", 9}, {"big", 20}}, {"t fast,only_one_fits", "t balanced,only_one_fits", "- nothing_fits"}},
        {{{"l", 6}, {"s", 2}}, {"s fast", "s balanced", "l quality"}},
        {{{"t2", 9.5}, {"c1", 1}, {"c2", 2}, {"c3", 3}, {"c4", 4}, {"c5", 5}, {"t1", 9}},
         {"c1 fast", "c3 balanced", "c5 quality"}},
        // Equal sizes keep catalogue order: the middle is the earlier, the largest the later.
        {{{"a", 3}, {"b", 3}}, {"a fast", "a balanced", "b quality"}},
        // Only tight ones: the smallest of them for fast and balanced, nothing for quality.
        {{{"t1", 9}, {"t2", 8.5}}, {"t2 fast", "t2 balanced", "- nothing_fits"}},
    };
    for (auto const& c : cases) {
        std::vector<models::ModelDescriptor> catalog;
        for (auto const& entry : c.catalog) {
            models::ModelDescriptor descriptor;
            descriptor.id = entry.id;
            descriptor.name = "Model " + entry.id;
            if (entry.need_gib)
                descriptor.min_memory_bytes = static_cast<std::uint64_t>(*entry.need_gib * kGiB);
            catalog.push_back(descriptor);
        }
        SCOPED_TRACE(c.want[0]);
        auto const tiers = recommend_models(catalog, ten_gib_budget(), storage::MemoryPolicy::Balanced);
        EXPECT_EQ(summary(tiers), c.want);
        for (auto const& tier : tiers)
            EXPECT_EQ(tier.model_name, tier.model_id ? std::optional("Model " + *tier.model_id) : std::nullopt);
    }
}

TEST(HardwareCommands, ReportBeforeAndWhileAModelRuns) {
    desktop::test::RuntimeDataFolder folder(R"({"help_text": "-c, --ctx-size N\n-t,  --threads N\n--model FNAME\n"})");
    folder.install("m");
    storage::AppSettings settings;
    settings.performance_profile = storage::PerformanceProfile::Eco;
    settings.memory_policy = storage::MemoryPolicy::Advanced;
    folder.store(settings);
    auto session = quelvarn::test::HarnessSession::start(folder.data());
    ASSERT_TRUE(is_ok(session));

    auto const hardware = ok_of(*session, "get_hardware", Json{{"ignored", 1}});
    EXPECT_EQ(hardware["arch"], "x86_64");
    EXPECT_GE(hardware["measured_at"].get<std::int64_t>(), 1);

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

    ASSERT_EQ(ok_of(*session, "start_runtime", Json{{"modelId", "m"}, {"acceptRisk", true}})["model_id"], "m");
    auto const running = ok_of(*session, "get_hardware_report");
    ASSERT_TRUE(running["loaded_resident_bytes"].is_number_unsigned()) << running.dump();
    auto const& after = running["budget_after_unload"];
    EXPECT_EQ(after["breakdown"]["recoverable_bytes"], running["loaded_resident_bytes"]);
    auto const& reasons = after["reasons"];
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "hardware.budget.includes_recoverable"), reasons.end());

    auto const tiers = ok_of(*session, "get_model_recommendations");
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
    desktop::test::RuntimeDataFolder folder;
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
    for (auto command : {"get_hardware_report", "get_model_recommendations"})
        EXPECT_EQ(err_of(*session, command)["code"], "storage") << command;
}

} // namespace
} // namespace quelvarn::desktop::commands
