/*
 * Chooses catalogue models that fit the machine, judging each entry with hardware::classify_fit
 * under the given profile and policy. recommend_models sorts the fitting entries by memory need
 * and fills three tiers: the smallest fitting entry, the middle comfortable one and the largest
 * comfortable one. pick_recommended_model picks a single model, preferring the largest comfortable
 * entry and falling back to the smallest tight one. Each recommendation carries reason keys under
 * "models.why." and becomes JSON through model_recommendation_json.
 */
#include <models/recommendations.h>

#include <algorithm>

#include <hardware/memory_budget.h>

namespace quelvarn::models {

namespace {

using Entry = ModelDescriptor const*;

ModelRecommendation recommendation(RecommendationTier tier, Entry chosen, std::span<ModelDescriptor const> catalog,
                                   bool only_one_fits) {
    // Starts with no id and no name; a null choice yields only the nothing_fits reason.
    ModelRecommendation made{tier, std::nullopt, std::nullopt, {}};
    if (!chosen) {
        made.reasons = {"models.why.nothing_fits"};
        return made;
    }
    made.model_id = chosen->id;
    // The name is looked up by id in the catalogue, so with duplicate ids the first entry's name
    // is used.
    auto const named = std::ranges::find(catalog, chosen->id, &ModelDescriptor::id);
    if (named != catalog.end())
        made.model_name = named->name;
    // For example, the Balanced tier gives "models.why.balanced".
    made.reasons = {"models.why." + std::string(recommendation_tier_name(tier))};
    if (only_one_fits)
        made.reasons.emplace_back("models.why.only_one_fits");
    return made;
}

} // namespace

std::string_view recommendation_tier_name(RecommendationTier tier) {
    switch (tier) {
    case RecommendationTier::Fast:
        return "fast";
    case RecommendationTier::Balanced:
        return "balanced";
    case RecommendationTier::Quality:
        return "quality";
    }
    // Reached only for a value outside the three enumerators.
    return "fast";
}

Recommendations recommend_models(std::span<ModelDescriptor const> catalog, hardware::HardwareProfile const& profile,
                                 core::MemoryPolicy policy) {
    // Candidates fit at all; the comfortable ones fit with room to spare. An entry without a published
    // need is judged unknown and is never a candidate, so every candidate has a size to sort by.
    std::vector<Entry> candidates;
    std::vector<Entry> comfortable;
    for (auto const& entry : catalog) {
        auto const verdict = hardware::classify_fit(entry.min_memory_bytes, profile, policy);
        if (verdict == hardware::FitVerdict::Good || verdict == hardware::FitVerdict::Tight)
            candidates.push_back(&entry);
    }
    // Ascending by memory need. The sort is stable, so entries with equal need keep catalogue
    // order.
    std::ranges::stable_sort(candidates, {}, [](Entry entry) { return entry->min_memory_bytes.value_or(0); });
    // Each candidate is reclassified in sorted order, so comfortable is ascending too.
    for (auto const* entry : candidates)
        if (hardware::classify_fit(entry->min_memory_bytes, profile, policy) == hardware::FitVerdict::Good)
            comfortable.push_back(entry);

    Entry const fast = candidates.empty() ? nullptr : candidates.front();
    // Takes the middle entry, or the lower of the two middle ones for an even count: with 4
    // comfortable entries the index is (4-1)/2 = 1, the second smallest. With none comfortable,
    // Balanced repeats Fast.
    Entry const balanced = comfortable.empty() ? fast : comfortable[(comfortable.size() - 1) / 2];
    // Quality stays empty when nothing is comfortable, even if a tight candidate exists.
    Entry const quality = comfortable.empty() ? nullptr : comfortable.back();
    // When exactly one candidate fits, each tier that has a model also gets the only_one_fits
    // reason.
    bool const only_one = candidates.size() == 1;
    return {recommendation(RecommendationTier::Fast, fast, catalog, only_one),
            recommendation(RecommendationTier::Balanced, balanced, catalog, only_one),
            recommendation(RecommendationTier::Quality, quality, catalog, only_one)};
}

// Prefers the largest Good entry, taking the earliest in the catalogue among equals because the
// sort is stable. Without a Good entry it takes the smallest Tight one, the one that leaves the
// most room.
std::optional<ModelDescriptor> pick_recommended_model(std::span<ModelDescriptor const> catalog,
                                                      hardware::HardwareProfile const& profile,
                                                      core::MemoryPolicy policy) {
    std::vector<Entry> good;
    std::vector<Entry> tight;
    for (auto const& entry : catalog) {
        auto const verdict = hardware::classify_fit(entry.min_memory_bytes, profile, policy);
        if (verdict == hardware::FitVerdict::Good)
            good.push_back(&entry);
        else if (verdict == hardware::FitVerdict::Tight)
            tight.push_back(&entry);
    }
    auto const size = [](Entry entry) { return entry->min_memory_bytes.value_or(0); };
    if (!good.empty()) {
        std::ranges::stable_sort(good, std::ranges::greater{}, size);
        return *good.front();
    }
    if (!tight.empty()) {
        std::ranges::stable_sort(tight, {}, size);
        return *tight.front();
    }
    return std::nullopt;
}

core::OrderedJson model_recommendation_json(ModelRecommendation const& recommendation) {
    core::OrderedJson json = core::OrderedJson::object();
    json["tier"] = recommendation_tier_name(recommendation.tier);
    // An absent id or name becomes JSON null, and reasons is always an array, possibly empty.
    json["model_id"] = core::json_or_null(recommendation.model_id);
    json["model_name"] = core::json_or_null(recommendation.model_name);
    json["reasons"] = recommendation.reasons;
    return json;
}

} // namespace quelvarn::models
