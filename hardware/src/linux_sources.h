#pragma once
// Readers of the Linux kernel's files, each below a root folder so tests can feed fixture trees.
// A file that is missing or unreadable makes its facts unknown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hardware/hardware_profile.h>
#include <hardware/macos_tool_parsers.h>
#include <hardware/paging.h>

namespace quelvarn::hardware::linux_layer {

namespace fs = std::filesystem;

// `absolute` is a kernel path such as "/proc/meminfo"; it is read below `root`.
std::optional<std::string> read_kernel_file(fs::path const& root, std::string_view absolute);
// A small attribute file (sysfs) by full path, surrounding white space removed.
std::optional<std::string> read_attribute(fs::path const& path);
// The entries of a kernel folder in name order; empty when it cannot be listed.
std::vector<fs::path> list_kernel_folder(fs::path const& root, std::string_view absolute);

struct MemoryFigures {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
    std::optional<std::uint64_t> free_bytes;
    std::optional<std::uint64_t> reclaimable_bytes;
    std::optional<std::uint64_t> wired_bytes;
    std::optional<std::uint64_t> compressed_bytes;
    std::optional<std::uint64_t> swap_total_bytes;
    std::optional<std::uint64_t> swap_used_bytes;
};

MemoryFigures read_memory_figures(fs::path const& root);
PagingSample read_paging_sample(fs::path const& root, std::uint64_t page_size);
MemoryPressure read_memory_pressure(fs::path const& root);

struct CpuFacts {
    std::optional<std::string> brand;
    std::optional<std::uint32_t> logical_cores;
    std::optional<std::uint32_t> physical_cores;
};

CpuFacts read_cpu_facts(fs::path const& root);
std::optional<std::string> read_os_version(fs::path const& root);

PowerSource read_power_source(fs::path const& root);
ThermalState read_thermal_state(fs::path const& root);

} // namespace quelvarn::hardware::linux_layer
