/*
 * Judges whether a model fits the machine's memory and builds the assessment shown for it.
 * choose_need picks the best available memory need. decide compares that need with the budget from
 * hardware::compute_memory_budget. assess_model_fit gathers the verdict, the budget's own reasons,
 * extra notes and the underlying figures into one ModelAssessment.
 */
#include <models/fit_assessment.h>

namespace quelvarn::models {

namespace {

struct Need {
    std::optional<std::uint64_t> bytes;
    EstimateSource source = EstimateSource::Unknown;
};

// A measured need beats a planned one, which beats the catalog minimum. With none of them, the
// need is absent and the source stays Unknown.
Need choose_need(AssessmentInput const& input) {
    if (input.measured_need_bytes)
        return {input.measured_need_bytes, EstimateSource::Measured};
    if (input.planned_need_bytes)
        return {input.planned_need_bytes, EstimateSource::Planned};
    if (input.descriptor.min_memory_bytes)
        return {input.descriptor.min_memory_bytes, EstimateSource::Catalog};
    return {};
}

struct Verdict {
    ModelCompatibility compatibility;
    std::string_view key;
};

std::optional<std::uint64_t> recoverable(AssessmentInput const& input) {
    // A recoverable amount of zero counts as none, so no after-unload budget is computed for it.
    return input.recoverable_bytes && *input.recoverable_bytes > 0 ? input.recoverable_bytes : std::nullopt;
}

Verdict decide(AssessmentInput const& input, Need const& need, hardware::MemoryBudget const& budget) {
    // The checks run in a fixed order, so an unsupported architecture is reported before a missing
    // need or an unknown budget.
    if (!input.architecture_supported)
        return {ModelCompatibility::UnsupportedArchitecture, "models.reason.architecture_unsupported"};
    if (!need.bytes)
        return {ModelCompatibility::Unknown, "models.reason.model_unknown"};
    if (!budget.bytes)
        return {ModelCompatibility::Unknown, "models.reason.machine_unknown"};
    auto const needed = *need.bytes;
    auto const now = *budget.bytes;
    // A zero budget skips these three checks and goes straight to the pressure checks below.
    if (now > 0) {
        // Comfortable means at most 80% of the budget. With 10 GB available, a 7 GB need is
        // Compatible, 9 GB is Limited, and 12 GB with a 9.5 GB reduced-context need is
        // ReducedContext.
        auto const comfortable = static_cast<std::uint64_t>(0.8 * static_cast<double>(now));
        if (needed <= comfortable)
            return {ModelCompatibility::Compatible, "models.reason.fits_comfortably"};
        if (needed <= now)
            return {ModelCompatibility::Limited, "models.reason.close_to_budget"};
        if (input.reduced_need_bytes && *input.reduced_need_bytes <= now)
            return {ModelCompatibility::ReducedContext, "models.reason.fits_with_reduced_context"};
    }
    // From here on, the smaller of the full and reduced needs is tested; for example, 12 GB full
    // and 9.5 GB reduced tests 9.5 GB.
    auto const smallest = input.reduced_need_bytes ? std::min(needed, *input.reduced_need_bytes) : needed;
    if (auto const extra = recoverable(input)) {
        // The budget is recomputed as if the recoverable bytes were freed. Fitting within that
        // budget gives MemoryPressure with the after-unload reason.
        auto const after = hardware::compute_memory_budget(input.hardware, input.memory_policy, extra);
        if (after.bytes && smallest <= *after.bytes)
            return {ModelCompatibility::MemoryPressure, "models.reason.fits_after_unload"};
    }
    // Fitting only the calm budget also gives MemoryPressure, with a different reason. Anything
    // else is TooLarge.
    if (budget.breakdown.bytes_if_calm && smallest <= *budget.breakdown.bytes_if_calm)
        return {ModelCompatibility::MemoryPressure, "models.reason.blocked_by_pressure"};
    return {ModelCompatibility::TooLarge, "models.reason.over_budget"};
}

std::string_view estimate_key(EstimateSource source) {
    switch (source) {
    case EstimateSource::Measured:
        return "models.reason.estimate_measured";
    case EstimateSource::Planned:
        return "models.reason.estimate_planned";
    case EstimateSource::Catalog:
        return "models.reason.estimate_from_catalog";
    case EstimateSource::Unknown:
        break;
    }
    // Unknown yields an empty key, which assess_model_fit skips.
    return {};
}

// Languages count as undocumented only when all three sources are empty: the listed languages, the
// publisher's count and the verified languages.
bool languages_undocumented(ModelDescriptor const& descriptor) {
    return descriptor.languages.empty() && !descriptor.profile.publisher_language_count &&
           descriptor.profile.verified_languages.empty();
}

} // namespace

std::string_view model_compatibility_name(ModelCompatibility compatibility) {
    switch (compatibility) {
    case ModelCompatibility::Recommended:
        return "recommended";
    case ModelCompatibility::Compatible:
        return "compatible";
    case ModelCompatibility::Limited:
        return "limited";
    case ModelCompatibility::ReducedContext:
        return "reduced_context";
    case ModelCompatibility::MemoryPressure:
        return "memory_pressure";
    case ModelCompatibility::TooLarge:
        return "too_large";
    case ModelCompatibility::UnsupportedArchitecture:
        return "unsupported_architecture";
    case ModelCompatibility::Unknown:
        break;
    }
    return "unknown";
}

ModelAssessment assess_model_fit(AssessmentInput const& input) {
    auto const need = choose_need(input);
    auto budget = hardware::compute_memory_budget(input.hardware, input.memory_policy);
    auto const verdict = decide(input, need, budget);

    ModelAssessment assessment;
    assessment.compatibility = verdict.compatibility;
    // The verdict key always comes first, then the budget's reasons, then the estimate source and
    // the language note.
    assessment.reasons.emplace_back(verdict.key);
    assessment.reasons.insert(assessment.reasons.end(), budget.reasons.begin(), budget.reasons.end());
    if (auto key = estimate_key(need.source); !key.empty())
        assessment.reasons.emplace_back(key);
    if (languages_undocumented(input.descriptor))
        assessment.reasons.emplace_back("models.reason.languages_undocumented");

    // This is recomputed with the same inputs as in decide, so the figure shown matches the
    // after-unload test.
    if (auto const extra = recoverable(input))
        assessment.budget_after_unload_bytes =
            hardware::compute_memory_budget(input.hardware, input.memory_policy, extra).bytes;
    assessment.required_bytes = need.bytes;
    assessment.estimate_source = need.source;
    assessment.budget_bytes = budget.bytes;
    assessment.budget_if_calm_bytes = budget.breakdown.bytes_if_calm;
    assessment.recoverable_bytes = input.recoverable_bytes;
    // The budget's reasons were already copied into reasons above, so they are cleared here to
    // avoid listing them twice once the budget is stored.
    budget.reasons.clear();
    assessment.budget = std::move(budget);
    assessment.model_id = input.descriptor.id;
    assessment.planned_context_length = input.planned_context_length;
    assessment.reduced_context_length = input.reduced_context_length;
    assessment.memory_policy = input.memory_policy;
    return assessment;
}

} // namespace quelvarn::models
