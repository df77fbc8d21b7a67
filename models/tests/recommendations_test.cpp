// The catalogue ranking: which models the three tiers name on a machine of a known budget.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/numbers.h>
#include <models/catalog.h>
#include <models/recommendations.h>

namespace quelvarn::models {
namespace {

using core::kGiB;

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
        std::string pick; // the list's one recommended entry, "-" for none
    };
    Case const cases[] = {
        {{{"a", 20}, {"b", 30}, {"unpublished", std::nullopt}},
         {"- nothing_fits", "- nothing_fits", "- nothing_fits"},
         "-"},
        {{{"big", 20}, {"s", 4}}, {"s fast,only_one_fits", "s balanced,only_one_fits", "s quality,only_one_fits"}, "s"},
        {{{"t", 9}, {"big", 20}}, {"t fast,only_one_fits", "t balanced,only_one_fits", "- nothing_fits"}, "t"},
        {{{"l", 6}, {"s", 2}}, {"s fast", "s balanced", "l quality"}, "l"},
        {{{"t2", 9.5}, {"c1", 1}, {"c2", 2}, {"c3", 3}, {"c4", 4}, {"c5", 5}, {"t1", 9}},
         {"c1 fast", "c3 balanced", "c5 quality"},
         "c5"},
        // Equal sizes keep catalogue order: the middle is the earlier, the largest the later.
        {{{"a", 3}, {"b", 3}}, {"a fast", "a balanced", "b quality"}, "a"},
        // Only tight ones: the smallest of them for fast and balanced, nothing for quality.
        {{{"t1", 9}, {"t2", 8.5}}, {"t2 fast", "t2 balanced", "- nothing_fits"}, "t2"},
    };
    for (auto const& c : cases) {
        std::vector<ModelDescriptor> catalog;
        for (auto const& entry : c.catalog) {
            ModelDescriptor descriptor;
            descriptor.id = entry.id;
            descriptor.name = "Model " + entry.id;
            if (entry.need_gib)
                descriptor.min_memory_bytes = static_cast<std::uint64_t>(*entry.need_gib * kGiB);
            catalog.push_back(descriptor);
        }
        SCOPED_TRACE(c.want[0]);
        auto const tiers = recommend_models(catalog, ten_gib_budget(), core::MemoryPolicy::Balanced);
        EXPECT_EQ(summary(tiers), c.want);
        for (auto const& tier : tiers)
            EXPECT_EQ(tier.model_name, tier.model_id ? std::optional("Model " + *tier.model_id) : std::nullopt);
        auto const pick = pick_recommended_model(catalog, ten_gib_budget(), core::MemoryPolicy::Balanced);
        EXPECT_EQ(pick ? pick->id : "-", c.pick);
    }
}

TEST(RecommendModels, TheBuiltInCatalogueOnASixteenGigabyteMachine) {
    hardware::HardwareProfile profile;
    profile.total_memory_bytes = 16 * kGiB;
    profile.available_memory_bytes = 8 * kGiB;
    profile.memory_pressure = hardware::MemoryPressure::Normal;
    profile.paging = {0.0, 0.0, 1.0, 4096};
    auto const catalog = builtin_catalog();
    auto const tiers = recommend_models(catalog, profile, core::MemoryPolicy::Balanced);
    EXPECT_EQ(tiers[0].model_id, "ministral-3-3b-instruct-2512-q4_k_m");
    EXPECT_EQ(tiers[1].model_id, "qwen3.5-4b-q4_k_m");
    EXPECT_EQ(tiers[2].model_id, "gemma-4-e2b-it-q4_k_m");
    auto const pick = pick_recommended_model(catalog, profile, core::MemoryPolicy::Balanced);
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->id, "gemma-4-e2b-it-q4_k_m");
}

} // namespace
} // namespace quelvarn::models
