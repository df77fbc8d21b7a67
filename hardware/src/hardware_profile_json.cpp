/*
 * Turns profiles into ordered JSON and gives the enums their text names. hardware_profile_json
 * writes the fields in the order HardwareProfile declares them, passing the optional ones through
 * core::json_or_null. It nests paging_rates_json and power_source_json as sub-objects. cpu_quota
 * is the one profile field it does not write.
 */
#include <hardware/hardware_profile.h>

#include <core/json.h>

namespace quelvarn::hardware {

// The switch names every enumerator. The return after it only serves a value cast from outside the
// enum's range.
std::string_view memory_pressure_name(MemoryPressure pressure) {
    switch (pressure) {
    case MemoryPressure::Normal:
        return "normal";
    case MemoryPressure::Warning:
        return "warning";
    case MemoryPressure::Critical:
        return "critical";
    case MemoryPressure::Unknown:
        return "unknown";
    }
    return "unknown";
}

std::string_view thermal_state_name(ThermalState state) {
    switch (state) {
    case ThermalState::Nominal:
        return "nominal";
    case ThermalState::Throttled:
        return "throttled";
    case ThermalState::Unknown:
        return "unknown";
    }
    return "unknown";
}

std::string_view accelerator_name(Accelerator accelerator) {
    switch (accelerator) {
    case Accelerator::Cpu:
        return "cpu";
    case Accelerator::Metal:
        return "metal";
    case Accelerator::Cuda:
        return "cuda";
    case Accelerator::Vulkan:
        return "vulkan";
    case Accelerator::DirectMl:
        return "direct_ml";
    }
    // An out-of-range accelerator is written as cpu, because Accelerator has no unknown member.
    return "cpu";
}

core::OrderedJson paging_rates_json(PagingRates const& paging) {
    core::OrderedJson json = core::OrderedJson::object();
    // json_or_null writes null for an empty value, so every key is present even when its value is
    // unknown.
    json["pageouts_per_sec"] = core::json_or_null(paging.pageouts_per_sec);
    json["swapouts_per_sec"] = core::json_or_null(paging.swapouts_per_sec);
    json["interval_secs"] = core::json_or_null(paging.interval_secs);
    json["page_size_bytes"] = core::json_or_null(paging.page_size_bytes);
    return json;
}

core::OrderedJson power_source_json(PowerSource const& power) {
    core::OrderedJson json = core::OrderedJson::object();
    // The kind decides the keys. Only battery adds percent, which is null when the level is
    // unknown; ac and unknown objects hold the single key source.
    switch (power.kind) {
    case PowerSource::Kind::Ac:
        json["source"] = "ac";
        break;
    case PowerSource::Kind::Battery:
        json["source"] = "battery";
        json["percent"] = core::json_or_null(power.percent);
        break;
    case PowerSource::Kind::Unknown:
        json["source"] = "unknown";
        break;
    }
    return json;
}

core::OrderedJson hardware_profile_json(HardwareProfile const& profile) {
    core::OrderedJson json = core::OrderedJson::object();
    json["os"] = profile.os;
    json["os_version"] = core::json_or_null(profile.os_version);
    json["arch"] = profile.arch;
    json["cpu_brand"] = core::json_or_null(profile.cpu_brand);
    json["cpu_cores_physical"] = core::json_or_null(profile.cpu_cores_physical);
    json["cpu_cores_logical"] = core::json_or_null(profile.cpu_cores_logical);
    json["cpu_cores_performance"] = core::json_or_null(profile.cpu_cores_performance);
    json["cpu_cores_efficiency"] = core::json_or_null(profile.cpu_cores_efficiency);
    json["cpu_cores_usable"] = core::json_or_null(profile.cpu_cores_usable);
    json["total_memory_bytes"] = core::json_or_null(profile.total_memory_bytes);
    json["available_memory_bytes"] = core::json_or_null(profile.available_memory_bytes);
    json["free_memory_bytes"] = core::json_or_null(profile.free_memory_bytes);
    json["reclaimable_memory_bytes"] = core::json_or_null(profile.reclaimable_memory_bytes);
    json["wired_memory_bytes"] = core::json_or_null(profile.wired_memory_bytes);
    json["compressed_memory_bytes"] = core::json_or_null(profile.compressed_memory_bytes);
    json["swap_used_bytes"] = core::json_or_null(profile.swap_used_bytes);
    json["swap_total_bytes"] = core::json_or_null(profile.swap_total_bytes);
    // Enums are written as their lowercase names, not as numbers.
    json["memory_pressure"] = memory_pressure_name(profile.memory_pressure);
    json["paging"] = paging_rates_json(profile.paging);
    json["gpu_name"] = core::json_or_null(profile.gpu_name);
    json["gpu_vendor"] = core::json_or_null(profile.gpu_vendor);
    json["gpu_cores"] = core::json_or_null(profile.gpu_cores);
    json["gpu_memory_bytes"] = core::json_or_null(profile.gpu_memory_bytes);
    json["unified_memory"] = profile.unified_memory;
    json["free_disk_bytes"] = core::json_or_null(profile.free_disk_bytes);
    // The array is created before filling, so a profile with no accelerators still writes an empty
    // list.
    json["accelerators"] = core::OrderedJson::array();
    for (auto accelerator : profile.accelerators)
        json["accelerators"].push_back(accelerator_name(accelerator));
    json["power_source"] = power_source_json(profile.power_source);
    json["thermal"] = thermal_state_name(profile.thermal);
    // Written as a plain integer; a profile that was never measured keeps its default of 0.
    json["measured_at"] = profile.measured_at;
    return json;
}

} // namespace quelvarn::hardware
