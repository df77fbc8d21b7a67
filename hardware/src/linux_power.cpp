/*
 * Decides from the Linux power-supply and thermal folders below `root` whether the machine runs on
 * mains or battery, and whether the processor is being slowed to cool it. The helpers at the top
 * turn single attribute files into unsigned or signed numbers, and any file that is missing or
 * unparsable becomes an unknown. read_power_source walks every supply once and then settles the
 * answer in a fixed order of precedence. read_thermal_state returns Throttled on the first sign of
 * throttling, and Nominal only when at least one reading could be taken.
 */
#include <limits>

#include "linux_sources.h"

namespace quelvarn::hardware::linux_layer {

namespace {

std::optional<std::uint64_t> attribute_number(fs::path const& path) {
    auto text = read_attribute(path);
    return text ? parse_unsigned_text(*text) : std::nullopt;
}

// Accepts one leading minus because zone temperatures can be negative. A magnitude above the
// largest int64 is rejected, so the negation can never overflow. For example, "-5000" gives a
// magnitude of 5000 and returns -5000.
std::optional<std::int64_t> attribute_signed(fs::path const& path) {
    auto text = read_attribute(path);
    if (!text || text->empty())
        return std::nullopt;
    bool negative = text->front() == '-';
    auto magnitude = parse_unsigned_text(negative ? text->substr(1) : *text);
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    auto value = static_cast<std::int64_t>(*magnitude);
    return negative ? -value : value;
}

// The first system battery found; `status` is the raw kernel text, or empty when the status file
// is missing.
struct Battery {
    std::string status;
    std::optional<std::uint8_t> percent;
};

// A capacity above 100 is treated as unknown rather than clamped to 100.
std::optional<std::uint8_t> battery_percent(fs::path const& supply) {
    auto capacity = attribute_number(supply / "capacity");
    if (!capacity || *capacity > 100)
        return std::nullopt;
    return static_cast<std::uint8_t>(*capacity);
}

// Cooling devices that act by slowing the processor down.
bool slows_processor(std::string_view type) {
    return type == "Processor" || type == "intel_powerclamp" || type.starts_with("cpufreq");
}

// Temperature at or above a passive (or hotter) trip point means the kernel is cooling by throttling.
std::optional<bool> zone_throttled(fs::path const& zone) {
    auto temperature = attribute_signed(zone / "temp");
    if (!temperature)
        return std::nullopt;
    // Trip points are numbered from 0 and scanned until the first missing `_type` file, which is
    // the loop's only exit besides finding a throttling trip. A zone with no trip points therefore
    // reads as known and not throttled.
    for (int index = 0;; ++index) {
        auto prefix = "trip_point_" + std::to_string(index);
        auto type = read_attribute(zone / (prefix + "_type"));
        if (!type)
            return false;
        // Other trip types, such as active ones, are skipped.
        if (*type != "passive" && *type != "hot" && *type != "critical")
            continue;
        auto trip = attribute_signed(zone / (prefix + "_temp"));
        // Firmware marks unused trips with 0 or a negative value.
        if (trip && *trip > 0 && *temperature >= *trip)
            return true;
    }
}

} // namespace

PowerSource read_power_source(fs::path const& root) {
    bool adapter_online = false;
    bool adapter_present = false;
    std::optional<Battery> battery;
    for (auto const& supply : list_kernel_folder(root, "/sys/class/power_supply")) {
        auto type = read_attribute(supply / "type");
        if (!type)
            continue;
        if (*type == "Battery") {
            // Mice, keyboards and headsets report their own batteries with the scope "Device".
            if (read_attribute(supply / "scope") == "Device" || battery)
                continue;
            // The `|| battery` test above keeps only the first system battery in folder name
            // order.
            battery = Battery{read_attribute(supply / "status").value_or(""), battery_percent(supply)};
        } else if (*type != "UPS") {
            adapter_present = true;
            // The adapter counts as online only when the file reads exactly 1; a missing file
            // leaves it offline but still present.
            if (attribute_number(supply / "online") == 1U)
                adapter_online = true;
        }
    }
    // An online adapter wins over any battery status.
    if (adapter_online)
        return PowerSource::ac();
    if (!battery)
        return PowerSource::unknown();
    if (battery->status == "Discharging")
        return PowerSource::battery(battery->percent);
    if (battery->status == "Charging" || battery->status == "Full" || battery->status == "Not charging")
        return PowerSource::ac();
    // Status unknown: with every adapter offline the machine runs from its battery.
    if (adapter_present)
        return PowerSource::battery(battery->percent);
    // Reached when the battery status is empty or unrecognised and no adapter file exists at all.
    return PowerSource::unknown();
}

// A processor-slowing cooling device with a state above 0, or a zone at a trip point, ends the
// scan at once. A state of 0 or a zone read as not throttled marks the answer as known. A zone
// without a temperature adds nothing.
ThermalState read_thermal_state(fs::path const& root) {
    bool known = false;
    for (auto const& entry : list_kernel_folder(root, "/sys/class/thermal")) {
        auto name = entry.filename().string();
        if (name.starts_with("cooling_device")) {
            auto type = read_attribute(entry / "type");
            if (!type || !slows_processor(*type))
                continue;
            auto state = attribute_number(entry / "cur_state");
            if (!state)
                continue;
            if (*state > 0)
                return ThermalState::Throttled;
            known = true;
        } else if (name.starts_with("thermal_zone")) {
            auto throttled = zone_throttled(entry);
            if (throttled == true)
                return ThermalState::Throttled;
            known = known || throttled.has_value();
        }
    }
    return known ? ThermalState::Nominal : ThermalState::Unknown;
}

} // namespace quelvarn::hardware::linux_layer
