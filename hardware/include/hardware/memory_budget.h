/*
 * Declares a memory budget as an optional byte count with the basis it came from, message-key
 * reasons and a breakdown of its inputs, along with classifiers for paging and model fit and their
 * name and JSON writers. Each enum here ends with an Unknown member, and the enum-typed fields
 * below default to it. A record built without a measurement therefore reads as unknown rather than
 * as a guessed state.
 */
#pragma once
// How many bytes a model may use right now: pure functions over one measurement and the policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <hardware/memory_policy.h>

namespace quelvarn::hardware {

enum class BudgetBasis { AvailableMemory, TotalMemory, Unknown };
enum class PagingPressure { Idle, Light, Heavy, Unknown };
enum class FitVerdict { Good, Tight, TooLarge, Unknown };

// Intermediate figures of one budget. The optional byte fields stay empty when their fact is
// unknown. The reserve is a plain count starting at 0, and the situation factor starts at 1.0.
struct BudgetBreakdown {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> reclaimable_bytes;
    std::optional<std::uint64_t> recoverable_bytes;
    std::uint64_t system_reserve_bytes = 0;
    std::optional<std::uint64_t> usable_bytes;
    float situation_factor = 1.0F;
    bool capped_by_total_share = false;
    std::optional<std::uint64_t> bytes_if_calm;
    MemoryPressure memory_pressure = MemoryPressure::Unknown;
    PagingPressure paging_pressure = PagingPressure::Unknown;
    std::optional<double> swapout_bytes_per_sec;

    // Defaulted equality compares every field in turn.
    bool operator==(BudgetBreakdown const&) const = default;
};

struct MemoryBudget {
    std::optional<std::uint64_t> bytes; // 0 is a real budget: nothing fits
    BudgetBasis basis = BudgetBasis::Unknown;
    std::vector<std::string> reasons; // hardware.budget.* message keys
    BudgetBreakdown breakdown;

    // Equality also compares the reasons vector, so the same keys in a different order make two
    // budgets unequal.
    bool operator==(MemoryBudget const&) const = default;
};

// `recoverable_bytes`: memory a running server would give back when it stops.
MemoryBudget compute_memory_budget(HardwareProfile const& profile, MemoryPolicy policy,
                                   std::optional<std::uint64_t> recoverable_bytes = std::nullopt);
PagingPressure classify_paging(PagingRates const& rates);
FitVerdict classify_fit(std::optional<std::uint64_t> need_bytes, HardwareProfile const& profile, MemoryPolicy policy);
void append_reason_keys(std::vector<std::string>& into, std::vector<std::string> const& keys);

std::string_view budget_basis_name(BudgetBasis basis);
std::string_view paging_pressure_name(PagingPressure pressure);
std::string_view fit_verdict_name(FitVerdict verdict);

core::OrderedJson budget_breakdown_json(BudgetBreakdown const& breakdown);
core::OrderedJson memory_budget_json(MemoryBudget const& budget);

} // namespace quelvarn::hardware
