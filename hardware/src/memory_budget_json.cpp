/*
 * Turns a memory budget and its breakdown into ordered JSON objects, with each enum field written
 * as a fixed lowercase name. The three name functions map each listed enumerator to its own string
 * and fall back to "unknown" for any other value. memory_budget_json writes the budget's own
 * fields and nests the object built by budget_breakdown_json under "breakdown". Optional byte
 * counts go through core::json_or_null, while system_reserve_bytes and capped_by_total_share are
 * assigned as they are.
 */
#include <hardware/memory_budget.h>

#include <core/json.h>

namespace quelvarn::hardware {

std::string_view budget_basis_name(BudgetBasis basis) {
    switch (basis) {
    case BudgetBasis::AvailableMemory:
        return "available_memory";
    case BudgetBasis::TotalMemory:
        return "total_memory";
    case BudgetBasis::Unknown:
        return "unknown";
    }
    // Reached only for a value that matches none of the case labels, such as an integer cast to
    // the enum; it gives the same name as Unknown.
    return "unknown";
}

std::string_view paging_pressure_name(PagingPressure pressure) {
    switch (pressure) {
    case PagingPressure::Idle:
        return "idle";
    case PagingPressure::Light:
        return "light";
    case PagingPressure::Heavy:
        return "heavy";
    case PagingPressure::Unknown:
        return "unknown";
    }
    return "unknown";
}

std::string_view fit_verdict_name(FitVerdict verdict) {
    switch (verdict) {
    case FitVerdict::Good:
        return "good";
    case FitVerdict::Tight:
        return "tight";
    case FitVerdict::TooLarge:
        return "too_large";
    case FitVerdict::Unknown:
        return "unknown";
    }
    return "unknown";
}

core::OrderedJson budget_breakdown_json(BudgetBreakdown const& breakdown) {
    core::OrderedJson json = core::OrderedJson::object();
    json["total_bytes"] = core::json_or_null(breakdown.total_bytes);
    json["available_bytes"] = core::json_or_null(breakdown.available_bytes);
    json["free_bytes"] = core::json_or_null(breakdown.free_bytes);
    json["reclaimable_bytes"] = core::json_or_null(breakdown.reclaimable_bytes);
    json["recoverable_bytes"] = core::json_or_null(breakdown.recoverable_bytes);
    // Unlike its neighbours this field is assigned directly rather than through json_or_null.
    json["system_reserve_bytes"] = breakdown.system_reserve_bytes;
    json["usable_bytes"] = core::json_or_null(breakdown.usable_bytes);
    json["situation_factor"] = core::shortest_f32(breakdown.situation_factor);
    json["capped_by_total_share"] = breakdown.capped_by_total_share;
    json["bytes_if_calm"] = core::json_or_null(breakdown.bytes_if_calm);
    json["memory_pressure"] = memory_pressure_name(breakdown.memory_pressure);
    json["paging_pressure"] = paging_pressure_name(breakdown.paging_pressure);
    json["swapout_bytes_per_sec"] = core::json_or_null(breakdown.swapout_bytes_per_sec);
    return json;
}

core::OrderedJson memory_budget_json(MemoryBudget const& budget) {
    core::OrderedJson json = core::OrderedJson::object();
    json["bytes"] = core::json_or_null(budget.bytes);
    json["basis"] = budget_basis_name(budget.basis);
    json["reasons"] = budget.reasons;
    // The breakdown is nested as a whole object, so its keys appear under "breakdown" and not
    // beside "bytes".
    json["breakdown"] = budget_breakdown_json(budget.breakdown);
    return json;
}

} // namespace quelvarn::hardware
