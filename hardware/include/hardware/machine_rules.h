#pragma once
// Machine-independent rules over hardware: what a model asks of a machine, its memory class, the
// default and imagined measurements, and the number of generation threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <core/json.h>
#include <hardware/hardware_profile.h>

namespace quelvarn::hardware {

// Where a model's memory need comes from, in precedence order.
enum class EstimateSource : std::uint8_t { Measured = 0, Planned = 1, Catalog = 2, Unknown = 3 };
enum class CpuOnlyVerdict : std::uint8_t { Comfortable = 0, Slow = 1, Impractical = 2, Unknown = 3 };

std::string_view estimate_source_name(EstimateSource source); // "measured", "planned", "catalog", "unknown"
std::string_view cpu_only_verdict_name(CpuOnlyVerdict verdict);

// Common machine sizes in GiB: the memory classes and the ladder of recommended RAM.
inline constexpr std::array<std::uint32_t, 7> kMemoryClassSizesGb = {4, 8, 16, 24, 32, 48, 64};

struct ModelMemory {
    std::optional<std::uint64_t> bytes;
    EstimateSource source = EstimateSource::Unknown;
    bool operator==(ModelMemory const&) const = default;
};

struct ModelRequirements {
    ModelMemory model_memory;
    std::optional<std::uint64_t> recommended_total_ram_bytes;
    std::optional<std::uint32_t> recommended_cpu_cores;
    std::vector<std::string> cpu_architectures;
    std::vector<Accelerator> accelerators;
    std::optional<std::uint64_t> vram_for_full_offload_bytes;
    CpuOnlyVerdict cpu_only = CpuOnlyVerdict::Unknown;
    bool operator==(ModelRequirements const&) const = default;
};

// `cache_bytes` is the load plan's cache size, known only for installed models.
ModelRequirements model_requirements(std::optional<std::uint64_t> file_size_bytes, ModelMemory model_memory,
                                     std::optional<std::uint64_t> cache_bytes, HardwareProfile const& profile);
core::OrderedJson model_requirements_json(ModelRequirements const& requirements);

// The smallest common machine size (GiB) on which a model fits comfortably; reads only the model's
// file size and its published memory need. Empty when none fits or the need is unknown.
std::optional<std::uint32_t> estimate_memory_class(std::optional<std::uint64_t> file_size_bytes,
                                                   std::optional<std::uint64_t> min_memory_bytes);

// Every fact unknown except os and arch of this build, accelerators [cpu], no unified memory.
HardwareProfile default_hardware_profile();
// A calm machine of `size_gb` GiB with three quarters of it available and unknown paging.
HardwareProfile hypothetical_profile(std::uint32_t size_gb);
// The machine's rule (performance and efficiency cores, else the cores less two), never above the
// processors this process may run on.
std::uint32_t recommend_thread_count(HardwareProfile const& profile);

// Swap counts as heavy when more than a quarter of it, or more than a tenth of the memory, is in use.
bool swap_is_heavy(HardwareProfile const& profile);

} // namespace quelvarn::hardware
