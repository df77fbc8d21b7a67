#pragma once
// How many processors this process may run on: its affinity mask and the CPU quota of its cgroup. A
// container's cpuset, `taskset` and a quota all leave fewer than the machine has. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvarn::hardware {

// A CPU quota: `quota_us` of processor time in every `period_us`.
struct CpuQuota {
    std::uint64_t quota_us = 0;
    std::uint64_t period_us = 0;

    // Whole processors that the quota covers, rounded up and at least 1.
    std::uint32_t processors() const;
    bool operator==(CpuQuota const&) const = default;
};

// The tightest quota of this process's cgroup and of every cgroup above it (v2 `cpu.max`, v1
// `cpu.cfs_quota_us` with `cpu.cfs_period_us`), read below `root` ("/" in the program); empty when
// none is set.
std::optional<CpuQuota> read_cpu_quota(std::filesystem::path const& root);

// The processors in this process's affinity mask; empty when it cannot be read.
std::optional<std::uint32_t> affinity_processors();

// The smaller of the two counts that are known; empty when neither is.
std::optional<std::uint32_t> usable_processors(std::optional<std::uint32_t> affinity,
                                               std::optional<CpuQuota> const& quota);

} // namespace quelvarn::hardware
