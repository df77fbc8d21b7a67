#pragma once
// Readers of the macOS tools' output (sysctl, vm_stat, pmset, system_profiler). Pure text functions,
// kept with the Linux layer so both platforms share one profile; nothing here runs a tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <hardware/hardware_profile.h>
#include <hardware/paging.h>

namespace quelvarn::hardware {

// Trimmed unsigned decimal with an optional leading "+"; empty when it does not parse or fit.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);
std::optional<std::uint32_t> parse_unsigned32_text(std::string_view text);

// "2048.00M" → 2147483648, "1,5G" → 1610612736; unit letters M, K, G, B.
std::optional<std::uint64_t> parse_size_text(std::string_view text);

// `sysctl -n` output of a numeric value.
std::optional<std::uint64_t> parse_sysctl_number(std::string_view output);

// kern.memorystatus_vm_pressure_level: 1 normal, 2 warning, 4 critical, anything else unknown.
MemoryPressure memory_pressure_from_level(std::optional<std::uint64_t> level);

// One counter of `vm_stat` output, e.g. "Pages free:   12,345." → 12345.
std::optional<std::uint64_t> read_vm_stat_counter(std::string_view text, std::string_view name);

struct VmStatFigures {
    std::optional<std::uint64_t> available_bytes;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> reclaimable_bytes;
    std::optional<std::uint64_t> wired_bytes;
    std::optional<std::uint64_t> compressed_bytes;
    PagingSample sample;
    bool operator==(VmStatFigures const&) const = default;
};

// `page_size` is hw.pagesize when known (16384 otherwise); empty output means vm_stat could not run.
VmStatFigures parse_vm_stat(std::optional<std::string_view> output, std::optional<std::uint64_t> page_size);

// A value of `sysctl -n vm.swapusage`, e.g. key "used" in "total = 2048.00M  used = 1024.00M ...".
std::optional<std::uint64_t> read_swap_usage_value(std::string_view text, std::string_view key);

// `pmset -g ps` and `pmset -g therm`; an absent output means the tool could not run.
PowerSource parse_pmset_power(std::optional<std::string_view> output);
ThermalState parse_pmset_thermal(std::optional<std::string_view> output);

struct GpuFacts {
    std::optional<std::uint64_t> gpu_memory_bytes;
    std::optional<std::string> gpu_name;
    std::optional<std::string> gpu_vendor;
    std::optional<std::string> metal_family;
    std::optional<std::uint32_t> gpu_cores;
    bool operator==(GpuFacts const&) const = default;
};

// `system_profiler SPDisplaysDataType -json` output; every fact unknown when it does not parse.
GpuFacts parse_gpu_facts(std::optional<std::string_view> output);

} // namespace quelvarn::hardware
