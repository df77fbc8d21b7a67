/*
 * Works out what running a model demands of a machine, and tunes settings to the machine described
 * by a HardwareProfile. model_requirements combines the model's memory estimate, its file size and
 * the profile, and model_requirements_json writes the result with fixed keys.
 * estimate_memory_class builds a hypothetical machine for each class size and passes it to
 * classify_fit from the memory budget code, to find the first class on which the model fits well.
 * recommend_thread_count and swap_is_heavy read only core counts and swap figures from the
 * profile.
 */
#include <hardware/machine_rules.h>

#include <algorithm>
#include <limits>

#include <core/json.h>
#include <core/numbers.h>
#include <core/platform_info.h>
#include <hardware/memory_budget.h>

#include "number_text.h"

namespace quelvarn::hardware {

namespace {

using core::kGiB;

// Adds 4 GiB of headroom to the need and returns the first class size, in table order, that holds
// the sum. Past the table, the sum is rounded up to a whole GiB: for example, 300.5 GiB becomes
// 301 GiB.
std::uint64_t recommended_total_ram(std::uint64_t need) {
    auto sum = saturating_add(need, 4 * kGiB);
    for (auto size : kMemoryClassSizesGb)
        if (std::uint64_t{size} * kGiB >= sum)
            return std::uint64_t{size} * kGiB;
    return saturating_mul(sum / kGiB + (sum % kGiB != 0 ? 1 : 0), kGiB);
}

// Running on the processor alone gets slower with the amount of weights it must stream.
CpuOnlyVerdict cpu_only_for(std::uint64_t file_size) {
    // For example, a 3 GiB file falls into the second band and reads as Slow, which cores_for
    // turns into 6 cores.
    if (file_size < 2 * kGiB)
        return CpuOnlyVerdict::Comfortable;
    if (file_size < 5 * kGiB)
        return CpuOnlyVerdict::Slow;
    return CpuOnlyVerdict::Impractical;
}

std::uint32_t cores_for(CpuOnlyVerdict verdict) {
    switch (verdict) {
    case CpuOnlyVerdict::Comfortable:
        return 4;
    case CpuOnlyVerdict::Slow:
        return 6;
    // Covers Impractical, and also Unknown, which cpu_only_for never returns.
    default:
        return 8;
    }
}

} // namespace

std::string_view estimate_source_name(EstimateSource source) {
    switch (source) {
    case EstimateSource::Measured:
        return "measured";
    case EstimateSource::Planned:
        return "planned";
    case EstimateSource::Catalog:
        return "catalog";
    case EstimateSource::Unknown:
        return "unknown";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}

std::string_view cpu_only_verdict_name(CpuOnlyVerdict verdict) {
    switch (verdict) {
    case CpuOnlyVerdict::Comfortable:
        return "comfortable";
    case CpuOnlyVerdict::Slow:
        return "slow";
    case CpuOnlyVerdict::Impractical:
        return "impractical";
    case CpuOnlyVerdict::Unknown:
        return "unknown";
    }
    return "unknown";
}

// The recommended RAM needs a byte estimate, and the CPU fields need a file size; each stays unset
// without its input. The VRAM for full offload is the file plus its cache, and it is set only on
// machines whose memory is not unified. The architectures list holds only the build's own target.
ModelRequirements model_requirements(std::optional<std::uint64_t> file_size_bytes, ModelMemory model_memory,
                                     std::optional<std::uint64_t> cache_bytes, HardwareProfile const& profile) {
    ModelRequirements requirements;
    requirements.model_memory = model_memory;
    if (model_memory.bytes)
        requirements.recommended_total_ram_bytes = recommended_total_ram(*model_memory.bytes);
    if (file_size_bytes) {
        requirements.cpu_only = cpu_only_for(*file_size_bytes);
        requirements.recommended_cpu_cores = cores_for(requirements.cpu_only);
        if (!profile.unified_memory)
            requirements.vram_for_full_offload_bytes = saturating_add(*file_size_bytes, cache_bytes.value_or(0));
    }
    requirements.cpu_architectures = {std::string(core::target_arch())};
    requirements.accelerators = profile.accelerators;
    return requirements;
}

// Optional figures are written as JSON null, and `accelerators` is always an array, which is empty
// when none are listed. Keys appear in the order they are assigned here.
core::OrderedJson model_requirements_json(ModelRequirements const& requirements) {
    core::OrderedJson memory = core::OrderedJson::object();
    memory["bytes"] = core::json_or_null(requirements.model_memory.bytes);
    memory["source"] = estimate_source_name(requirements.model_memory.source);
    core::OrderedJson json = core::OrderedJson::object();
    json["model_memory"] = std::move(memory);
    json["recommended_total_ram_bytes"] = core::json_or_null(requirements.recommended_total_ram_bytes);
    json["recommended_cpu_cores"] = core::json_or_null(requirements.recommended_cpu_cores);
    json["cpu_architectures"] = requirements.cpu_architectures;
    json["accelerators"] = core::OrderedJson::array();
    for (auto accelerator : requirements.accelerators)
        json["accelerators"].push_back(accelerator_name(accelerator));
    json["vram_for_full_offload_bytes"] = core::json_or_null(requirements.vram_for_full_offload_bytes);
    json["cpu_only"] = cpu_only_verdict_name(requirements.cpu_only);
    return json;
}

// `found` is the first class, in table order, whose hypothetical machine gives Good under the
// Balanced policy. An unknown minimum memory never gives Good, so the result is then empty.
// `file_size_bytes` only matters for the exception below: a file of at most 1.5e9 bytes that is
// Tight on the table's first class returns that class, even when a larger class was found.
std::optional<std::uint32_t> estimate_memory_class(std::optional<std::uint64_t> file_size_bytes,
                                                   std::optional<std::uint64_t> min_memory_bytes) {
    std::optional<std::uint32_t> found;
    for (auto size : kMemoryClassSizesGb) {
        if (classify_fit(min_memory_bytes, hypothetical_profile(size), MemoryPolicy::Balanced) == FitVerdict::Good) {
            found = size;
            break;
        }
    }
    // A small file that is merely tight on the smallest machine still runs there.
    auto smallest = kMemoryClassSizesGb.front();
    auto on_smallest = classify_fit(min_memory_bytes, hypothetical_profile(smallest), MemoryPolicy::Balanced);
    if (on_smallest == FitVerdict::Tight && file_size_bytes && *file_size_bytes <= 1'500'000'000)
        return smallest;
    return found;
}

// The baseline assumes a CPU-only machine that does not share memory with a GPU, and marks power,
// thermal state and memory pressure as unknown. The memory and core fields are left at their
// defaults.
HardwareProfile default_hardware_profile() {
    HardwareProfile profile;
    profile.os = std::string(core::target_os());
    profile.arch = std::string(core::target_arch());
    profile.accelerators = {Accelerator::Cpu};
    profile.unified_memory = false;
    profile.power_source = PowerSource::unknown();
    profile.thermal = ThermalState::Unknown;
    profile.memory_pressure = MemoryPressure::Unknown;
    profile.measured_at = 0;
    return profile;
}

// Total memory is size GiB, and available memory is three quarters of it. For example, 16 gives 16
// GiB total and 12 GiB available. The paging fields stay unset, so the budget later scales by the
// unknown-paging factor.
HardwareProfile hypothetical_profile(std::uint32_t size_gb) {
    auto profile = default_hardware_profile();
    profile.total_memory_bytes = std::uint64_t{size_gb} << 30;
    profile.available_memory_bytes = 3 * (std::uint64_t{size_gb} << 28);
    profile.memory_pressure = MemoryPressure::Normal;
    return profile;
}

namespace {

// With both hybrid counts known and at least one performance core, the result is the performance
// cores plus half the efficiency cores: 8 + 4/2 = 10. Otherwise a logical count of 1 or 2 is used
// as is, and no counts at all give 2. Any other case takes the physical count, or the logical one,
// minus 2, and never less than 1: 8 gives 6, and 3 gives 1.
std::uint32_t machine_thread_count(HardwareProfile const& profile) {
    auto performance = profile.cpu_cores_performance;
    auto efficiency = profile.cpu_cores_efficiency;
    if (performance && efficiency && *performance > 0) {
        std::uint64_t threads = std::uint64_t{*performance} + *efficiency / 2;
        return static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(threads, 1, std::numeric_limits<std::uint32_t>::max()));
    }
    auto logical = profile.cpu_cores_logical;
    if (logical && (*logical == 1 || *logical == 2))
        return *logical;
    if (!profile.cpu_cores_physical && !logical)
        return 2;
    std::uint32_t cores =
        std::max<std::uint32_t>(profile.cpu_cores_physical ? *profile.cpu_cores_physical : *logical, 1);
    return std::max<std::uint32_t>(1, cores > 2 ? cores - 2 : 0);
}

} // namespace

// A usable-core count of 0 is ignored rather than treated as a limit.
std::uint32_t recommend_thread_count(HardwareProfile const& profile) {
    auto const threads = machine_thread_count(profile);
    // Threads beyond the processors this process may run on only take turns with each other, and a
    // generation's threads wait for the slowest.
    if (profile.cpu_cores_usable && *profile.cpu_cores_usable > 0)
        return std::min(threads, *profile.cpu_cores_usable);
    return threads;
}

// Swap is heavy when more than a quarter of it is in use, or when the used swap exceeds a tenth of
// RAM. For example, 3 GiB used of 8 GiB swap gives 12 > 8, which is heavy. An unknown or zero swap
// total always reads as not heavy.
bool swap_is_heavy(HardwareProfile const& profile) {
    if (!profile.swap_used_bytes || !profile.swap_total_bytes || *profile.swap_total_bytes == 0)
        return false;
    std::uint64_t const used = *profile.swap_used_bytes;
    if (4 * used > *profile.swap_total_bytes)
        return true;
    return profile.total_memory_bytes && 10 * used > *profile.total_memory_bytes;
}

} // namespace quelvarn::hardware
