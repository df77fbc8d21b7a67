/*
 * Gives the text names that the hardware report prints for memory pressure, thermal state, budget
 * basis, paging pressure and power source. In each switch, the Unknown case breaks out to the
 * final "Unknown" return. Any value outside the listed enumerators ends there as well.
 */
#include "hardware_texts.h"

#include <fmt/format.h>

namespace quelvarn::desktop::cli {

std::string_view pressure_variant_name(hardware::MemoryPressure pressure) {
    switch (pressure) {
    case hardware::MemoryPressure::Normal:
        return "Normal";
    case hardware::MemoryPressure::Warning:
        return "Warning";
    case hardware::MemoryPressure::Critical:
        return "Critical";
    case hardware::MemoryPressure::Unknown:
        break;
    }
    return "Unknown";
}

std::string_view thermal_variant_name(hardware::ThermalState state) {
    switch (state) {
    case hardware::ThermalState::Nominal:
        return "Nominal";
    case hardware::ThermalState::Throttled:
        return "Throttled";
    case hardware::ThermalState::Unknown:
        break;
    }
    return "Unknown";
}

std::string_view basis_variant_name(hardware::BudgetBasis basis) {
    switch (basis) {
    case hardware::BudgetBasis::AvailableMemory:
        return "AvailableMemory";
    case hardware::BudgetBasis::TotalMemory:
        return "TotalMemory";
    case hardware::BudgetBasis::Unknown:
        break;
    }
    return "Unknown";
}

std::string_view paging_variant_name(hardware::PagingPressure pressure) {
    switch (pressure) {
    case hardware::PagingPressure::Idle:
        return "Idle";
    case hardware::PagingPressure::Light:
        return "Light";
    case hardware::PagingPressure::Heavy:
        return "Heavy";
    case hardware::PagingPressure::Unknown:
        break;
    }
    return "Unknown";
}

// In the format string, "{{" and "}}" produce literal braces, so a known charge of 80 prints
// "Battery { percent: 80 }".
std::string power_source_text(hardware::PowerSource const& power) {
    switch (power.kind) {
    case hardware::PowerSource::Kind::Ac:
        return "Ac";
    case hardware::PowerSource::Kind::Battery:
        // A battery whose charge the system does not tell shows "?" like every other unknown count.
        return power.percent ? fmt::format("Battery {{ percent: {} }}", *power.percent)
                             : std::string("Battery { percent: ? }");
    case hardware::PowerSource::Kind::Unknown:
        break;
    }
    return "Unknown";
}

} // namespace quelvarn::desktop::cli
