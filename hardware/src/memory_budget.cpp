/*
 * Turns a HardwareProfile into a memory budget. It starts from available memory plus any
 * recoverable bytes, and subtracts a system reserve that grows with total memory. The result is
 * capped at a policy share of total memory and then scaled by the worse of the memory-pressure and
 * paging-pressure factors. The breakdown records every intermediate figure, and the reasons
 * collect message keys in the order the steps ran. classify_fit compares a model's need against
 * the budget built with the default recoverable amount.
 */
#include <core/numbers.h>
#include <hardware/memory_budget.h>

#include <algorithm>
#include <array>

#include "number_text.h"

namespace quelvarn::hardware {

namespace {

using core::kGiB;
using core::kMiB;

// Indexed by MemoryPolicy: safe, balanced, advanced.
constexpr std::array<std::uint64_t, 3> kTotalDivisor = {6, 10, 16};
// Caps of 40%, 60% and 75% of total memory, in the same policy order as the divisors above.
constexpr std::array<float, 3> kTotalShare = {0.4F, 0.6F, 0.75F};

// One table for both MemoryPressure (normal, warning, critical, unknown) and PagingPressure
// (idle, light, heavy, unknown).
constexpr std::array<float, 4> kSituationFactor = {1.0F, 0.85F, 0.5F, 0.95F};

std::string_view pressure_reason(MemoryPressure pressure) {
    switch (pressure) {
    case MemoryPressure::Normal:
        return "hardware.budget.pressure_normal";
    case MemoryPressure::Warning:
        return "hardware.budget.reduced_memory_pressure";
    case MemoryPressure::Critical:
        return "hardware.budget.reduced_critical_pressure";
    case MemoryPressure::Unknown:
        return "hardware.budget.reduced_unknown_pressure";
    }
    return "hardware.budget.reduced_unknown_pressure";
}

// The base is 2 GiB less 512 MiB per policy index, which gives 2, 1.5 and 1 GiB. It is raised to
// total/6, total/10 or total/16 when that is larger. For example, the first policy on 32 GiB gives
// max(2, 5.33) = 5.33 GiB.
std::uint64_t system_reserve(std::optional<std::uint64_t> total, MemoryPolicy policy) {
    auto index = policy_index(policy);
    std::uint64_t reserve = 2 * kGiB - index * 512 * kMiB;
    if (total)
        reserve = std::max(reserve, *total / kTotalDivisor[index]);
    return reserve;
}

} // namespace

// Rates are converted to bytes per second. Swapping at 16 MiB/s or more is Heavy, and swapping at
// 1 MiB/s or more is Light. Paging out at 32 MiB/s or more, with little swapping, is also Light.
// For example, 100 swapouts/s × 16384 = 1638400 B/s gives Light. Without a swapout rate or a page
// size the result is Unknown, even when pageouts are known.
PagingPressure classify_paging(PagingRates const& rates) {
    if (!rates.swapouts_per_sec || !rates.page_size_bytes)
        return PagingPressure::Unknown;
    auto page = static_cast<double>(*rates.page_size_bytes);
    double swap = *rates.swapouts_per_sec * page;
    if (swap >= 16777216.0)
        return PagingPressure::Heavy;
    if (swap >= 1048576.0)
        return PagingPressure::Light;
    if (rates.pageouts_per_sec && *rates.pageouts_per_sec * page >= 33554432.0)
        return PagingPressure::Light;
    return PagingPressure::Idle;
}

MemoryBudget compute_memory_budget(HardwareProfile const& profile, MemoryPolicy policy,
                                   std::optional<std::uint64_t> recoverable_bytes) {
    MemoryBudget budget;
    auto& breakdown = budget.breakdown;
    breakdown.total_bytes = profile.total_memory_bytes;
    breakdown.available_bytes = profile.available_memory_bytes;
    breakdown.free_bytes = profile.free_memory_bytes;
    breakdown.reclaimable_bytes = profile.reclaimable_memory_bytes;
    breakdown.recoverable_bytes = recoverable_bytes;
    breakdown.system_reserve_bytes = system_reserve(profile.total_memory_bytes, policy);
    breakdown.memory_pressure = profile.memory_pressure;
    breakdown.paging_pressure = classify_paging(profile.paging);
    // The enums are cast straight to table indices, so their order must match the table. The lower
    // factor wins: Warning memory pressure with Heavy paging gives 0.5.
    breakdown.situation_factor = std::min(kSituationFactor[static_cast<std::size_t>(breakdown.memory_pressure)],
                                          kSituationFactor[static_cast<std::size_t>(breakdown.paging_pressure)]);
    if (profile.paging.swapouts_per_sec && profile.paging.page_size_bytes)
        breakdown.swapout_bytes_per_sec =
            *profile.paging.swapouts_per_sec * static_cast<double>(*profile.paging.page_size_bytes);

    // Every breakdown figure above is still filled in, but without available memory there are no
    // budget bytes.
    if (!profile.available_memory_bytes) {
        budget.basis = BudgetBasis::Unknown;
        budget.reasons = {"hardware.budget.memory_unknown"};
        return budget;
    }

    std::uint64_t base = *profile.available_memory_bytes;
    if (recoverable_bytes) {
        base = saturating_add(base, *recoverable_bytes);
        if (*recoverable_bytes != 0)
            budget.reasons.emplace_back("hardware.budget.includes_recoverable");
    }
    auto reserve = breakdown.system_reserve_bytes;
    // Usable memory stops at 0 rather than wrapping when the reserve is larger.
    std::uint64_t usable = base > reserve ? base - reserve : 0;
    if (base <= reserve)
        budget.reasons.emplace_back("hardware.budget.reserve_exceeds_available");

    std::uint64_t calm = usable;
    budget.basis = BudgetBasis::AvailableMemory;
    if (profile.total_memory_bytes) {
        double share = static_cast<double>(kTotalShare[policy_index(policy)]);
        auto cap = saturating_u64(share * static_cast<double>(*profile.total_memory_bytes));
        if (usable > cap) {
            calm = cap;
            budget.basis = BudgetBasis::TotalMemory;
            breakdown.capped_by_total_share = true;
            budget.reasons.emplace_back("hardware.budget.limited_by_policy_share");
        }
    }
    budget.reasons.emplace_back("hardware.budget.from_available");
    budget.reasons.emplace_back(pressure_reason(profile.memory_pressure));
    if (breakdown.paging_pressure == PagingPressure::Idle)
        budget.reasons.emplace_back("hardware.budget.not_paging");
    else if (breakdown.paging_pressure == PagingPressure::Heavy)
        budget.reasons.emplace_back("hardware.budget.reduced_paging");

    // For example, a hypothetical 16 GiB machine under the second policy has a reserve of max(1.5,
    // 1.6) = 1.6 GiB and 12 − 1.6 = 10.4 GiB usable. The 9.6 GiB cap applies, and the
    // unknown-paging factor 0.95 gives 9.12 GiB.
    budget.bytes = saturating_u64(static_cast<double>(calm) * static_cast<double>(breakdown.situation_factor));
    breakdown.usable_bytes = usable;
    breakdown.bytes_if_calm = calm;
    return budget;
}

// A zero budget makes every need TooLarge, and a need above 80% of the budget is Tight. With a 10
// GiB budget, 9 GiB is Tight and 7 GiB is Good.
FitVerdict classify_fit(std::optional<std::uint64_t> need_bytes, HardwareProfile const& profile, MemoryPolicy policy) {
    if (!need_bytes)
        return FitVerdict::Unknown;
    auto budget = compute_memory_budget(profile, policy);
    if (!budget.bytes)
        return FitVerdict::Unknown;
    if (*budget.bytes == 0 || *need_bytes > *budget.bytes)
        return FitVerdict::TooLarge;
    if (0.8 * static_cast<double>(*budget.bytes) < static_cast<double>(*need_bytes))
        return FitVerdict::Tight;
    return FitVerdict::Good;
}

// Appends in order and keeps duplicates.
void append_reason_keys(std::vector<std::string>& into, std::vector<std::string> const& keys) {
    into.insert(into.end(), keys.begin(), keys.end());
}

} // namespace quelvarn::hardware
