#pragma once
// How the hardware family writes the small enumerations of the hardware records.

#include <string>
#include <string_view>

#include <hardware/hardware_profile.h>
#include <hardware/memory_budget.h>

namespace quelvarn::desktop::cli {

std::string_view pressure_variant_name(hardware::MemoryPressure pressure);
std::string_view thermal_variant_name(hardware::ThermalState state);
std::string_view basis_variant_name(hardware::BudgetBasis basis);
std::string_view paging_variant_name(hardware::PagingPressure pressure);
std::string power_source_text(hardware::PowerSource const& power);

} // namespace quelvarn::desktop::cli
