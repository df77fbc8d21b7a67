#pragma once
// One measurement of the machine. Every fact that could not be read is unknown (empty); measuring
// never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <hardware/usable_processors.h>

namespace quelvarn::hardware {

enum class MemoryPressure { Normal, Warning, Critical, Unknown };
enum class ThermalState { Nominal, Throttled, Unknown };
enum class Accelerator { Cpu, Metal, Cuda, Vulkan, DirectMl };

struct PowerSource {
    enum class Kind { Ac, Battery, Unknown };
    Kind kind = Kind::Unknown;
    std::optional<std::uint8_t> percent; // only for Battery

    static PowerSource ac() { return {Kind::Ac, std::nullopt}; }
    static PowerSource battery(std::optional<std::uint8_t> percent) { return {Kind::Battery, percent}; }
    static PowerSource unknown() { return {}; }
    bool operator==(PowerSource const&) const = default;
};

// Paging between this measurement and the previous one; rates are pages per second.
struct PagingRates {
    std::optional<double> pageouts_per_sec;
    std::optional<double> swapouts_per_sec;
    std::optional<double> interval_secs;
    std::optional<std::uint64_t> page_size_bytes;
    bool operator==(PagingRates const&) const = default;
};

struct HardwareProfile {
    std::string os;
    std::optional<std::string> os_version;
    std::string arch;
    std::optional<std::string> cpu_brand;
    std::optional<std::uint32_t> cpu_cores_physical;
    std::optional<std::uint32_t> cpu_cores_logical;
    std::optional<std::uint32_t> cpu_cores_performance;
    std::optional<std::uint32_t> cpu_cores_efficiency;
    // The processors this process may run on (affinity mask, cgroup CPU quota); may be fewer than the
    // machine has.
    std::optional<std::uint32_t> cpu_cores_usable;
    // The tightest CPU quota of this process's cgroups, when one is set (not part of the JSON form).
    std::optional<CpuQuota> cpu_quota;
    std::optional<std::uint64_t> total_memory_bytes;
    std::optional<std::uint64_t> available_memory_bytes;
    std::optional<std::uint64_t> free_memory_bytes;
    std::optional<std::uint64_t> reclaimable_memory_bytes;
    std::optional<std::uint64_t> wired_memory_bytes;
    std::optional<std::uint64_t> compressed_memory_bytes;
    std::optional<std::uint64_t> swap_used_bytes;
    std::optional<std::uint64_t> swap_total_bytes;
    MemoryPressure memory_pressure = MemoryPressure::Unknown;
    PagingRates paging;
    std::optional<std::string> gpu_name;
    std::optional<std::string> gpu_vendor;
    std::optional<std::uint32_t> gpu_cores;
    std::optional<std::uint64_t> gpu_memory_bytes;
    bool unified_memory = false;
    std::optional<std::uint64_t> free_disk_bytes;
    std::vector<Accelerator> accelerators;
    PowerSource power_source;
    ThermalState thermal = ThermalState::Unknown;
    std::int64_t measured_at = 0;

    bool operator==(HardwareProfile const&) const = default;
};

std::string_view memory_pressure_name(MemoryPressure pressure); // "normal", …
std::string_view thermal_state_name(ThermalState state);        // "nominal", …
std::string_view accelerator_name(Accelerator accelerator);     // "cpu", "metal", "cuda", "vulkan", "direct_ml"

core::OrderedJson paging_rates_json(PagingRates const& paging);
core::OrderedJson power_source_json(PowerSource const& power);
// Fields in declaration order; unknown values are null.
core::OrderedJson hardware_profile_json(HardwareProfile const& profile);

} // namespace quelvarn::hardware
