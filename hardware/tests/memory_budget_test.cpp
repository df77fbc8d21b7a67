/*
 * Tests how compute_memory_budget turns total and available memory, pressure, paging and policy
 * into a reserve, usable bytes, a calm figure, a situation-reduced budget, a basis and ordered
 * reason keys. Each table case is a worked figure, so changing a reserve share, floor, cap or
 * factor will show up here as a changed number. Further tests cover the JSON form including
 * unknowns, the paging classification thresholds, fit verdicts against a budget, and appending
 * reason keys.
 */
#include <gtest/gtest.h>

#include <core/numbers.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>

namespace quelvarn::hardware {
namespace {

using core::kGiB;

// Zero page-out and swap-out rates over 20 s with 4096-byte pages, which the budget reports as
// "not_paging" and a factor of 1.
PagingRates idle_paging() {
    return {0.0, 0.0, 20.0, 4096};
}

// Starts from the default profile and overrides only the four memory fields, so every case shares
// the same remaining machine facts.
HardwareProfile machine(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available,
                        MemoryPressure pressure, PagingRates paging) {
    auto profile = default_hardware_profile();
    profile.total_memory_bytes = total;
    profile.available_memory_bytes = available;
    profile.memory_pressure = pressure;
    profile.paging = paging;
    return profile;
}

using Reasons = std::vector<std::string>;

TEST(MemoryBudget, WorkedFigures) {
    struct Case {
        char const* name;
        HardwareProfile profile;
        MemoryPolicy policy;
        std::optional<std::uint64_t> recoverable;
        std::uint64_t reserve;
        std::optional<std::uint64_t> usable;
        std::optional<std::uint64_t> calm;
        std::optional<std::uint64_t> bytes;
        BudgetBasis basis;
        Reasons reasons;
    };
    // Balanced reserves 10% of 16 GiB, that is 17179869184 × 0.1 = 1717986918, and Safe reserves a
    // sixth, 2863311530. Warning pressure scales 6871947674 by 0.85 taken as a 32-bit float to get
    // 5841155686, not 0.85 × 0.95, and critical pressure halves it to 3435973837. When available
    // plus recoverable exactly equals the reserve, usable becomes 0 and reserve_exceeds_available
    // is still reported. With the total unknown, Advanced falls back to a 1 GiB reserve and no
    // share cap applies. With available unknown, only the reserve is known.
    Case const cases[] = {
        {"balanced under the share",
         machine(16 * kGiB, 8 * kGiB, MemoryPressure::Normal, idle_paging()),
         MemoryPolicy::Balanced,
         {},
         1717986918,
         6871947674,
         6871947674,
         6871947674,
         BudgetBasis::AvailableMemory,
         {"hardware.budget.from_available", "hardware.budget.pressure_normal", "hardware.budget.not_paging"}},
        // The share is the 32-bit 0.4 widened: 6871947776, not 6871947673.
        {"safe capped by the share",
         machine(16 * kGiB, 12 * kGiB, MemoryPressure::Normal, idle_paging()),
         MemoryPolicy::Safe,
         {},
         2863311530,
         10021590358,
         6871947776,
         6871947776,
         BudgetBasis::TotalMemory,
         {"hardware.budget.limited_by_policy_share", "hardware.budget.from_available",
          "hardware.budget.pressure_normal", "hardware.budget.not_paging"}},
        {"warning pressure, paging unknown",
         machine(16 * kGiB, 8 * kGiB, MemoryPressure::Warning, {}),
         MemoryPolicy::Balanced,
         {},
         1717986918,
         6871947674,
         6871947674,
         5841155686,
         BudgetBasis::AvailableMemory,
         {"hardware.budget.from_available", "hardware.budget.reduced_memory_pressure"}},
        {"recoverable fills the reserve exactly",
         machine(16 * kGiB, 1717986918 - 100, MemoryPressure::Normal, {}),
         MemoryPolicy::Balanced,
         100,
         1717986918,
         0,
         0,
         0,
         BudgetBasis::AvailableMemory,
         {"hardware.budget.includes_recoverable", "hardware.budget.reserve_exceeds_available",
          "hardware.budget.from_available", "hardware.budget.pressure_normal"}},
        {"recoverable zero adds no reason",
         machine(16 * kGiB, 8 * kGiB, MemoryPressure::Critical, idle_paging()),
         MemoryPolicy::Balanced,
         0,
         1717986918,
         6871947674,
         6871947674,
         3435973837,
         BudgetBasis::AvailableMemory,
         {"hardware.budget.from_available", "hardware.budget.reduced_critical_pressure", "hardware.budget.not_paging"}},
        {"total unknown: floor reserve, no cap",
         machine({}, 100 * kGiB, MemoryPressure::Normal, idle_paging()),
         MemoryPolicy::Advanced,
         {},
         kGiB,
         99 * kGiB,
         99 * kGiB,
         99 * kGiB,
         BudgetBasis::AvailableMemory,
         {"hardware.budget.from_available", "hardware.budget.pressure_normal", "hardware.budget.not_paging"}},
        {"available unknown",
         machine(16 * kGiB, {}, MemoryPressure::Warning, {}),
         MemoryPolicy::Balanced,
         5 * kGiB,
         1717986918,
         {},
         {},
         {},
         BudgetBasis::Unknown,
         {"hardware.budget.memory_unknown"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = compute_memory_budget(c.profile, c.policy, c.recoverable);
        EXPECT_EQ(budget.breakdown.system_reserve_bytes, c.reserve);
        EXPECT_EQ(budget.breakdown.usable_bytes, c.usable);
        EXPECT_EQ(budget.breakdown.bytes_if_calm, c.calm);
        EXPECT_EQ(budget.bytes, c.bytes);
        EXPECT_EQ(budget.basis, c.basis);
        EXPECT_EQ(budget.reasons, c.reasons);
        // In every case here the share cap shows up both as the TotalMemory basis and as this
        // flag.
        EXPECT_EQ(budget.breakdown.capped_by_total_share, c.basis == BudgetBasis::TotalMemory);
    }
}

TEST(MemoryBudget, UnknownAvailableStillReportsTheSituation) {
    // A swap-out rate of 2.0 pages/s with 4096-byte pages is reported as 8192 bytes/s and still
    // classifies as idle.
    auto profile = machine(16 * kGiB, {}, MemoryPressure::Normal, {0.0, 2.0, 10.0, 4096});
    auto json = memory_budget_json(compute_memory_budget(profile, MemoryPolicy::Balanced));
    // Ordered JSON keeps the key order fixed, and unknown figures are written as null rather than
    // left out.
    EXPECT_EQ(core::dump_compact(json),
              R"({"bytes":null,"basis":"unknown","reasons":["hardware.budget.memory_unknown"],"breakdown":{)"
              R"("total_bytes":17179869184,"available_bytes":null,"free_bytes":null,"reclaimable_bytes":null,)"
              R"("recoverable_bytes":null,"system_reserve_bytes":1717986918,"usable_bytes":null,)"
              R"("situation_factor":1.0,"capped_by_total_share":false,"bytes_if_calm":null,)"
              R"("memory_pressure":"normal","paging_pressure":"idle","swapout_bytes_per_sec":8192.0}})");
}

TEST(MemoryBudget, FirstBudgetAfterStartIsReducedForUnknownPaging) {
    auto budget =
        compute_memory_budget(machine(16 * kGiB, 8 * kGiB, MemoryPressure::Normal, {}), MemoryPolicy::Balanced);
    EXPECT_EQ(budget.breakdown.paging_pressure, PagingPressure::Unknown);
    // Unknown paging alone gives a factor of 0.95, compared as a float, and it adds no reason key.
    // Its JSON form prints as "0.95".
    EXPECT_EQ(budget.breakdown.situation_factor, 0.95F);
    EXPECT_LE(*budget.bytes, 0.95 * static_cast<double>(*budget.breakdown.bytes_if_calm));
    EXPECT_EQ(budget.reasons, (Reasons{"hardware.budget.from_available", "hardware.budget.pressure_normal"}));
    EXPECT_EQ(core::dump_compact(memory_budget_json(budget)["breakdown"]["situation_factor"]), "0.95");
}

TEST(ClassifyPaging, Thresholds) {
    struct Case {
        PagingRates rates;
        PagingPressure want;
    };
    // Swap-out rates are turned into bytes with the page size: 4096 × 4096 is 16 MiB/s, the lowest
    // Heavy rate, and 256 × 4096 is 1 MiB/s, the lowest Light rate. Page-outs reach Light only at
    // 8192 × 4096 = 32 MiB/s. A missing swap-out rate or page size makes the result Unknown, but
    // missing page-outs do not.
    Case const cases[] = {
        {{0.0, 4096.0, 1.0, 4096}, PagingPressure::Heavy}, // exactly 16 MiB/s of swap-out
        {{0.0, 4095.0, 1.0, 4096}, PagingPressure::Light}, // just under, still above 1 MiB/s
        {{0.0, 256.0, 1.0, 4096}, PagingPressure::Light},  // exactly 1 MiB/s
        {{8193.0, 0.0, 1.0, 4096}, PagingPressure::Light}, // page-outs above 32 MiB/s
        {{8192.0, 0.0, 1.0, 4096}, PagingPressure::Light}, // page-outs exactly 32 MiB/s
        {{8191.0, 0.0, 1.0, 4096}, PagingPressure::Idle},
        {{{}, 255.0, 1.0, 4096}, PagingPressure::Idle}, // unknown page-outs, little swap
        {{0.0, {}, 1.0, 4096}, PagingPressure::Unknown},
        {{0.0, 0.0, 1.0, {}}, PagingPressure::Unknown},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(paging_pressure_name(c.want));
        EXPECT_EQ(classify_paging(c.rates), c.want);
    }
}

TEST(ClassifyFit, AgainstTheBudget) {
    // Total unknown, so the reserve is the balanced floor: the budget is exactly 10,000 bytes.
    auto profile = machine({}, 1610612736 + 10000, MemoryPressure::Normal, idle_paging());
    ASSERT_EQ(compute_memory_budget(profile, MemoryPolicy::Balanced).bytes, 10000U);
    struct Case {
        std::optional<std::uint64_t> need;
        FitVerdict want;
    };
    // With a 10000-byte budget, a need up to 8000 (80%) is Good, a need up to the budget inclusive
    // is Tight, and anything beyond it is TooLarge.
    Case const cases[] = {
        {8000, FitVerdict::Good},
        {8001, FitVerdict::Tight},
        {10000, FitVerdict::Tight},
        {10001, FitVerdict::TooLarge},
        {0, FitVerdict::Good},
        {{}, FitVerdict::Unknown},
        // A saturated estimate (absurd model geometry) is too large, never good or tight.
        {UINT64_MAX, FitVerdict::TooLarge},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.need.value_or(~0ULL));
        EXPECT_EQ(classify_fit(c.need, profile, MemoryPolicy::Balanced), c.want);
    }

    auto empty = machine({}, 1610612736, MemoryPressure::Normal, idle_paging());
    // When the budget is 0, because available equals the 1.5 GiB floor reserve, even a need of 0
    // is TooLarge.
    EXPECT_EQ(classify_fit(0, empty, MemoryPolicy::Balanced), FitVerdict::TooLarge);
    // With available memory unknown the budget is unknown, so any need gets Unknown.
    EXPECT_EQ(classify_fit(1, machine({}, {}, MemoryPressure::Normal, {}), MemoryPolicy::Balanced),
              FitVerdict::Unknown);
}

TEST(ReasonKeys, AppendKeepsOrder) {
    Reasons notes{"runtime.note.a"};
    // Existing keys stay first and the new keys follow in the order given.
    append_reason_keys(notes, {"hardware.budget.from_available", "hardware.budget.pressure_normal"});
    EXPECT_EQ(notes, (Reasons{"runtime.note.a", "hardware.budget.from_available", "hardware.budget.pressure_normal"}));
}

} // namespace
} // namespace quelvarn::hardware
