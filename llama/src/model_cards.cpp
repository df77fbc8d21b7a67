/*
 * Builds the cards of a model listing: one for each catalogue entry, then one for each installed
 * model that the catalogue lacks. Each card joins a descriptor with a load plan, a fit assessment,
 * requirements, install, damage and verification flags, download availability and a recommendation
 * tier. list_model_cards gathers the facts that every card shares into a Listing once. make_card
 * asks the runtime for a plan with risk accepted and derives the card from it, and model_card_json
 * renders a card along with flags derived from its compatibility.
 */
#include <llama/model_cards.h>

#include <algorithm>

#include <models/download_jobs.h>
#include <models/model_store.h>

namespace quelvarn::llama {

namespace {

using models::ModelCompatibility;

// What every card of one listing shares.
struct Listing {
    hardware::HardwareProfile hardware;
    core::MemoryPolicy policy = core::MemoryPolicy::Balanced;
    // The id that the runtime status reports as busy; that model's card is marked loaded.
    std::optional<std::string> loaded_id;
    std::optional<std::uint64_t> free_disk_bytes;
    std::filesystem::path folder;
    // The running backend's resident size, offered as recoverable on every card except the loaded
    // model's own.
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::string> recommended_id;
    models::Recommendations tiers;
};

std::optional<models::RecommendationTier> tier_of(models::Recommendations const& tiers, std::string const& id) {
    // The projection yields an optional id, so the search value is wrapped to match; the first
    // matching recommendation wins.
    auto const found = std::ranges::find(tiers, std::optional(id), &models::ModelRecommendation::model_id);
    return found == tiers.end() ? std::nullopt : std::optional(found->tier);
}

// What a download still has to write: a partial download already on disk counts, so a download that
// stopped on a full disk can be resumed once the rest fits.
std::uint64_t missing_bytes(Listing const& listing, std::string const& id, std::uint64_t size) {
    auto const partial = models::read_partial_download(listing.folder, id);
    // Example: a 4 GB file with 1 GB received still needs 3 GB. The min keeps a partial larger
    // than the recorded size from underflowing, and gives 0 instead.
    return size - std::min(size, partial ? partial->received_bytes : 0);
}

ModelCard make_card(InferenceRuntime& runtime, Listing const& listing, models::ModelDescriptor descriptor,
                    models::InstalledModel const* installed, bool catalogued) {
    ModelCard card;
    auto const& id = descriptor.id;
    std::optional<LoadPlan> plan;
    bool refused_as_damaged = false;
    // The card judges what the model needs, so a plan the budget would refuse is made all the same:
    // without it the card fell back to the catalogue's figure and called a model that cannot load a fit.
    if (installed) {
        // accept_risk is true, so the budget check adds a note instead of failing.
        auto planned = runtime.plan_load(id, true);
        // A file that no longer starts as a GGUF file is damaged, as a cut one is: every load refuses it so.
        if (planned)
            plan = std::move(*planned);
        else
            refused_as_damaged = planned.error().error_case == core::ErrorCase::DamagedModel;
    }
    auto const recoverable = listing.loaded_id == id ? std::nullopt : listing.resident_bytes;
    card.assessment = listing_assessment(descriptor, plan, listing.hardware, listing.policy, recoverable);
    card.requirements = hardware::model_requirements(descriptor.file_size_bytes,
                                                     {card.assessment.required_bytes, card.assessment.estimate_source},
                                                     plan ? plan->kv_cache_bytes : std::nullopt, listing.hardware);
    // Judged from the descriptor's minimum memory, apart from the plan-based assessment above.
    card.fit = hardware::classify_fit(descriptor.min_memory_bytes, listing.hardware, listing.policy);
    card.memory_class_gb = hardware::estimate_memory_class(descriptor.file_size_bytes, descriptor.min_memory_bytes);
    card.installed = installed != nullptr;
    card.damaged = installed && (installed->damaged || refused_as_damaged);
    // A damaged model is never shown as verified, even when the store recorded a verification.
    card.verified = installed && installed->verified && !card.damaged;
    card.loaded = listing.loaded_id == id;
    // Only catalogue cards get the recommended, blocked and downloadable flags; cards for
    // uncatalogued installed models keep their defaults.
    if (catalogued) {
        card.recommended = listing.recommended_id == id;
        // The disk check runs only for a model not yet installed, when both its size and the free
        // space are known.
        if (!installed && descriptor.file_size_bytes && listing.free_disk_bytes &&
            missing_bytes(listing, id, *descriptor.file_size_bytes) > *listing.free_disk_bytes)
            card.blocked_reason = "models.blocked.disk_space";
        card.downloadable = descriptor.download_url.has_value() && !card.blocked_reason;
    }
    card.tier = tier_of(listing.tiers, id);
    card.descriptor = std::move(descriptor);
    return card;
}

} // namespace

// With a plan, the needs at the planned and reduced contexts are passed in, so assess_model_fit
// judges by the plan; without one, it has only the descriptor, hardware, policy and recoverable
// bytes.
models::ModelAssessment listing_assessment(models::ModelDescriptor const& descriptor,
                                           std::optional<LoadPlan> const& plan,
                                           hardware::HardwareProfile const& hardware, core::MemoryPolicy policy,
                                           std::optional<std::uint64_t> recoverable_bytes) {
    models::AssessmentInput input;
    input.descriptor = descriptor;
    input.hardware = hardware;
    input.memory_policy = policy;
    input.recoverable_bytes = recoverable_bytes;
    if (plan) {
        auto const needs = planned_needs(*plan);
        input.planned_need_bytes = needs.planned_need_bytes;
        input.reduced_need_bytes = needs.reduced_need_bytes;
        input.planned_context_length = needs.planned_context_length;
        input.reduced_context_length = needs.reduced_context_length;
    }
    return models::assess_model_fit(input);
}

core::Result<std::vector<ModelCard>> list_model_cards(InferenceRuntime& runtime, models::ModelProvider const& store,
                                                      core::MemoryPolicy policy,
                                                      std::optional<std::uint64_t> free_disk_bytes) {
    auto const catalog = store.catalog();
    // A failure to list installed models fails the whole listing.
    auto const installed = TRY(store.installed_models());
    Listing listing;
    listing.policy = policy;
    listing.loaded_id = busy_model_id(runtime.runtime_status());
    listing.free_disk_bytes = free_disk_bytes;
    listing.folder = store.folder();
    listing.hardware = runtime.hardware_snapshot();
    if (auto pick = models::pick_recommended_model(catalog, listing.hardware, policy))
        listing.recommended_id = pick->id;
    listing.tiers = models::recommend_models(catalog, listing.hardware, policy);
    listing.resident_bytes = runtime.backend_resident_bytes();

    // Returns a pointer into installed, valid only during this call.
    auto installed_with = [&](std::string const& id) -> models::InstalledModel const* {
        auto const found = std::ranges::find(installed, id, [](auto const& model) { return model.descriptor.id; });
        return found == installed.end() ? nullptr : &*found;
    };
    std::vector<ModelCard> cards;
    for (auto const& entry : catalog)
        cards.push_back(make_card(runtime, listing, entry, installed_with(entry.id), true));
    // An installed model whose id matches no catalogue card gets its own card, built from its
    // installed descriptor.
    for (auto const& model : installed) {
        auto const& id = model.descriptor.id;
        if (std::ranges::none_of(cards, [&](ModelCard const& card) { return card.descriptor.id == id; }))
            cards.push_back(make_card(runtime, listing, model.descriptor, &model, false));
    }
    return cards;
}

core::OrderedJson model_card_json(ModelCard const& card) {
    auto json = models::descriptor_json(card.descriptor);
    auto const& assessment = card.assessment;
    auto const compatibility = assessment.compatibility;
    json["fit"] = hardware::fit_verdict_name(card.fit);
    json["memory_class_gb"] = core::json_or_null(card.memory_class_gb);
    json["recommended"] = card.recommended;
    json["downloadable"] = card.downloadable;
    json["installed"] = card.installed;
    json["verified"] = card.verified;
    json["damaged"] = card.damaged;
    json["loaded"] = card.loaded;
    json["blocked_reason"] = core::json_or_null(card.blocked_reason);
    json["compatibility"] = models::model_compatibility_name(compatibility);
    // Only an unsupported architecture makes a model unloadable; every other verdict can still be
    // loaded, some of them only after a confirmation.
    json["loadable"] = compatibility != ModelCompatibility::UnsupportedArchitecture;
    json["needs_risk_confirmation"] = compatibility == ModelCompatibility::MemoryPressure ||
                                      compatibility == ModelCompatibility::TooLarge ||
                                      compatibility == ModelCompatibility::Unknown;
    json["needs_load_warning"] =
        compatibility == ModelCompatibility::Limited || compatibility == ModelCompatibility::ReducedContext;
    // Needs all three figures known. Example: a 6 GB budget that grows to 10 GB after an unload,
    // with 8 GB required, gives true; if the budget does not grow, the result is false.
    json["unloading_would_help"] = assessment.budget_bytes && assessment.required_bytes &&
                                   assessment.budget_after_unload_bytes &&
                                   *assessment.budget_after_unload_bytes > *assessment.budget_bytes &&
                                   *assessment.required_bytes <= *assessment.budget_after_unload_bytes;
    json["reasons"] = assessment.reasons;
    json["required_bytes"] = core::json_or_null(assessment.required_bytes);
    json["estimate_source"] = hardware::estimate_source_name(assessment.estimate_source);
    json["reduced_context_length"] = core::json_or_null(assessment.reduced_context_length);
    json["budget_after_unload_bytes"] = core::json_or_null(assessment.budget_after_unload_bytes);
    json["budget_if_calm_bytes"] = core::json_or_null(assessment.budget_if_calm_bytes);
    json["requirements"] = hardware::model_requirements_json(card.requirements);
    json["planned_context_length"] = core::json_or_null(assessment.planned_context_length);
    json["budget_bytes"] = core::json_or_null(assessment.budget_bytes);
    // Without a tier, this is written as JSON null.
    json["tier"] = card.tier ? core::OrderedJson(models::recommendation_tier_name(*card.tier)) : core::OrderedJson();
    return json;
}

} // namespace quelvarn::llama
