// The fit verdict of one model against a budget of a known size, and the order of its reasons.

#include <models/fit_assessment.h>

#include <gtest/gtest.h>

namespace quelvarn::models {
namespace {

// The balanced policy's reserve on a machine whose total memory is unknown.
constexpr std::uint64_t kReserve = 1'610'612'736;

// A machine whose usable memory (the calm budget) is `calm` bytes; critical pressure halves the budget.
hardware::HardwareProfile machine(std::uint64_t calm, hardware::MemoryPressure pressure) {
    // Only the available memory is set, so the total stays unknown and the balanced policy takes
    // kReserve; these paging figures are read as not paging, which is why
    // hardware.budget.not_paging appears among the reasons below.
    hardware::HardwareProfile profile;
    // Adding the reserve back leaves a calm budget of exactly calm: with calm 10,000 the available
    // memory is 1,610,622,736 and budget_bytes comes out at 10,000.
    profile.available_memory_bytes = kReserve + calm;
    profile.memory_pressure = pressure;
    profile.paging = {0.0, 0.0, 1.0, 4096};
    return profile;
}

constexpr auto kNormal = hardware::MemoryPressure::Normal;
constexpr auto kCritical = hardware::MemoryPressure::Critical;

// Every input gets the id m and one documented language, so no languages reason is appended; need
// is the planned need, and nullopt leaves the estimate to other sources.
AssessmentInput input(hardware::HardwareProfile profile, std::optional<std::uint64_t> need) {
    AssessmentInput made;
    made.descriptor.id = "m";
    made.descriptor.languages = {"en"};
    made.hardware = std::move(profile);
    made.planned_need_bytes = need;
    return made;
}

// On a calm budget of 10,000, a need up to 8,000 (80 %) is Compatible, 8,001 through 10,000 is
// Limited, and 10,001 is TooLarge unless a reduced need of 9,000 fits. Critical pressure turns a
// calm 20,000 into 10,000, so a need of 15,000 is MemoryPressure, with fits_after_unload only for
// non-zero recoverable bytes, and a reduced need of 12,000 fits only the calm budget. A zero
// budget blocks even a zero need, and with both unknown the model is named before the machine.
TEST(AssessModelFit, VerdictsAroundTheBudget) {
    using C = ModelCompatibility;
    struct Case {
        std::string_view name;
        AssessmentInput in;
        C want;
        std::string_view key;
    };
    // Returns a copy of the input with the reduced need and the recoverable bytes set, neither of
    // which input() sets.
    auto with = [](AssessmentInput in, std::optional<std::uint64_t> reduced, std::optional<std::uint64_t> recoverable) {
        in.reduced_need_bytes = reduced;
        in.recoverable_bytes = recoverable;
        return in;
    };
    Case const cases[] = {
        {"8,000 of 10,000", input(machine(10'000, kNormal), 8'000), C::Compatible, "models.reason.fits_comfortably"},
        {"8,001 of 10,000", input(machine(10'000, kNormal), 8'001), C::Limited, "models.reason.close_to_budget"},
        {"10,000 of 10,000", input(machine(10'000, kNormal), 10'000), C::Limited, "models.reason.close_to_budget"},
        {"10,001 of 10,000", input(machine(10'000, kNormal), 10'001), C::TooLarge, "models.reason.over_budget"},
        {"reduced fits", with(input(machine(10'000, kNormal), 10'001), 9'000, std::nullopt), C::ReducedContext,
         "models.reason.fits_with_reduced_context"},
        {"budget 0, need 0", input(machine(0, kNormal), 0), C::MemoryPressure, "models.reason.blocked_by_pressure"},
        {"unload before calm", with(input(machine(20'000, kCritical), 15'000), std::nullopt, 10'000), C::MemoryPressure,
         "models.reason.fits_after_unload"},
        {"recoverable 0 is absent", with(input(machine(20'000, kCritical), 15'000), std::nullopt, 0), C::MemoryPressure,
         "models.reason.blocked_by_pressure"},
        {"smaller reduced need when calm", with(input(machine(20'000, kCritical), 30'000), 12'000, std::nullopt),
         C::MemoryPressure, "models.reason.blocked_by_pressure"},
        {"need and budget unknown", input(hardware::HardwareProfile{}, std::nullopt), C::Unknown,
         "models.reason.model_unknown"},
        {"budget unknown", input(hardware::HardwareProfile{}, 5), C::Unknown, "models.reason.machine_unknown"},
    };
    // Only the verdict and the first reason are checked here; the full order of the reasons is
    // checked in the next test.
    for (auto const& c : cases) {
        auto const assessment = assess_model_fit(c.in);
        EXPECT_EQ(assessment.compatibility, c.want) << c.name;
        ASSERT_FALSE(assessment.reasons.empty()) << c.name;
        EXPECT_EQ(assessment.reasons.front(), c.key) << c.name;
    }
}

// The reasons run verdict key, the budget's keys, the estimate source, and then the languages key
// when none are documented.
TEST(AssessModelFit, ReasonsRunVerdictBudgetEstimateLanguages) {
    auto in = input(machine(10'000, kNormal), 8'000);
    in.planned_context_length = 4096;
    in.reduced_context_length = 512;
    auto const planned = assess_model_fit(in);
    EXPECT_EQ(planned.reasons,
              (std::vector<std::string>{"models.reason.fits_comfortably", "hardware.budget.from_available",
                                        "hardware.budget.pressure_normal", "hardware.budget.not_paging",
                                        "models.reason.estimate_planned"}));
    EXPECT_EQ(planned.required_bytes, 8'000u);
    EXPECT_EQ(planned.estimate_source, EstimateSource::Planned);
    EXPECT_EQ(planned.budget_bytes, 10'000u);
    EXPECT_EQ(planned.budget_if_calm_bytes, 10'000u);
    // No recoverable bytes were given, so no budget after unloading is reported.
    EXPECT_EQ(planned.budget_after_unload_bytes, std::nullopt);
    EXPECT_TRUE(planned.budget.reasons.empty());
    EXPECT_EQ(planned.planned_context_length, 4096u);
    EXPECT_EQ(planned.model_id, "m");

    // A catalogue figure without a plan, and no languages documented anywhere.
    auto catalogued = input(machine(10'000, kNormal), std::nullopt);
    // With no planned need, the descriptor's minimum memory of 20,000 becomes the estimate, named
    // as from the catalog.
    catalogued.descriptor.min_memory_bytes = 20'000;
    catalogued.descriptor.languages.clear();
    auto const from_catalog = assess_model_fit(catalogued);
    ASSERT_GE(from_catalog.reasons.size(), 2u);
    // end()[-2] is the second-to-last reason: the estimate source sits just before the languages
    // key.
    EXPECT_EQ(from_catalog.reasons.end()[-2], "models.reason.estimate_from_catalog");
    EXPECT_EQ(from_catalog.reasons.back(), "models.reason.languages_undocumented");
    EXPECT_EQ(from_catalog.estimate_source, EstimateSource::Catalog);

    // An unsupported architecture wins even over an unknown need; the later keys still follow.
    auto unsupported = input(hardware::HardwareProfile{}, std::nullopt);
    unsupported.architecture_supported = false;
    unsupported.descriptor.languages.clear();
    // The measured need of 7 is taken as the estimate and named as measured, even though the
    // verdict is the architecture refusal.
    unsupported.measured_need_bytes = 7;
    auto const refused = assess_model_fit(unsupported);
    EXPECT_EQ(refused.compatibility, ModelCompatibility::UnsupportedArchitecture);
    EXPECT_EQ(refused.reasons.front(), "models.reason.architecture_unsupported");
    EXPECT_EQ(refused.reasons.end()[-2], "models.reason.estimate_measured");
    EXPECT_EQ(refused.reasons.back(), "models.reason.languages_undocumented");

    // With memory to win back, the budget after unloading is reported.
    auto unloading = input(machine(20'000, kCritical), 15'000);
    unloading.recoverable_bytes = 10'000;
    // The pressured budget is 10,000 here; with 10,000 recoverable the budget after unloading is
    // 15,000, enough for the need of 15,000.
    EXPECT_EQ(assess_model_fit(unloading).budget_after_unload_bytes, 15'000u);
}

} // namespace
} // namespace quelvarn::models
