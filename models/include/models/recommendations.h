#pragma once
// The three catalogue models to choose on this machine right now: fast (the smallest that fits),
// balanced (the middle of what fits comfortably) and quality (the largest that fits comfortably).
// Each catalogue entry is judged by the fit of its published memory need against the budget; what is
// installed plays no part. Pure; any thread.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <core/profiles.h>
#include <hardware/hardware_profile.h>
#include <models/model_records.h>

namespace quelvarn::models {

enum class RecommendationTier { Fast, Balanced, Quality };

std::string_view recommendation_tier_name(RecommendationTier tier); // "fast", "balanced", "quality"

struct ModelRecommendation {
    RecommendationTier tier = RecommendationTier::Fast;
    std::optional<std::string> model_id;   // empty when nothing fits
    std::optional<std::string> model_name; // the catalogue name of model_id
    std::vector<std::string> reasons;      // models.why.* message keys
    bool operator==(ModelRecommendation const&) const = default;
};

using Recommendations = std::array<ModelRecommendation, 3>;

// The tiers in the order fast, balanced, quality.
Recommendations recommend_models(std::span<ModelDescriptor const> catalog, hardware::HardwareProfile const& profile,
                                 core::MemoryPolicy policy);

// The one catalogue entry the model list marks: the largest that fits comfortably (the earliest among
// equal sizes), else the smallest that fits tightly, else none.
std::optional<ModelDescriptor> pick_recommended_model(std::span<ModelDescriptor const> catalog,
                                                      hardware::HardwareProfile const& profile,
                                                      core::MemoryPolicy policy);

core::OrderedJson model_recommendation_json(ModelRecommendation const& recommendation);

} // namespace quelvarn::models
