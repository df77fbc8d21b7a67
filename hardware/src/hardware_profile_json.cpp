#include <hardware/hardware_profile.h>

#include "json_fields.h"

namespace quelvarn::hardware {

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
    return "cpu";
}

core::OrderedJson paging_rates_json(PagingRates const& paging) {
    core::OrderedJson json = core::OrderedJson::object();
    json["pageouts_per_sec"] = optional_json(paging.pageouts_per_sec);
    json["swapouts_per_sec"] = optional_json(paging.swapouts_per_sec);
    json["interval_secs"] = optional_json(paging.interval_secs);
    json["page_size_bytes"] = optional_json(paging.page_size_bytes);
    return json;
}

core::OrderedJson power_source_json(PowerSource const& power) {
    core::OrderedJson json = core::OrderedJson::object();
    switch (power.kind) {
    case PowerSource::Kind::Ac:
        json["source"] = "ac";
        break;
    case PowerSource::Kind::Battery:
        json["source"] = "battery";
        json["percent"] = optional_json(power.percent);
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
    json["os_version"] = optional_json(profile.os_version);
    json["arch"] = profile.arch;
    json["cpu_brand"] = optional_json(profile.cpu_brand);
    json["cpu_cores_physical"] = optional_json(profile.cpu_cores_physical);
    json["cpu_cores_logical"] = optional_json(profile.cpu_cores_logical);
    json["cpu_cores_performance"] = optional_json(profile.cpu_cores_performance);
    json["cpu_cores_efficiency"] = optional_json(profile.cpu_cores_efficiency);
    json["total_memory_bytes"] = optional_json(profile.total_memory_bytes);
    json["available_memory_bytes"] = optional_json(profile.available_memory_bytes);
    json["free_memory_bytes"] = optional_json(profile.free_memory_bytes);
    json["reclaimable_memory_bytes"] = optional_json(profile.reclaimable_memory_bytes);
    json["wired_memory_bytes"] = optional_json(profile.wired_memory_bytes);
    json["compressed_memory_bytes"] = optional_json(profile.compressed_memory_bytes);
    json["swap_used_bytes"] = optional_json(profile.swap_used_bytes);
    json["swap_total_bytes"] = optional_json(profile.swap_total_bytes);
    json["memory_pressure"] = memory_pressure_name(profile.memory_pressure);
    json["paging"] = paging_rates_json(profile.paging);
    json["gpu_name"] = optional_json(profile.gpu_name);
    json["gpu_vendor"] = optional_json(profile.gpu_vendor);
    json["gpu_cores"] = optional_json(profile.gpu_cores);
    json["gpu_memory_bytes"] = optional_json(profile.gpu_memory_bytes);
    json["unified_memory"] = profile.unified_memory;
    json["free_disk_bytes"] = optional_json(profile.free_disk_bytes);
    json["accelerators"] = core::OrderedJson::array();
    for (auto accelerator : profile.accelerators)
        json["accelerators"].push_back(accelerator_name(accelerator));
    json["power_source"] = power_source_json(profile.power_source);
    json["thermal"] = thermal_state_name(profile.thermal);
    json["measured_at"] = profile.measured_at;
    return json;
}

} // namespace quelvarn::hardware
