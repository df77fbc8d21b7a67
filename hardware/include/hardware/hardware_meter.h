#pragma once
// Measures this Linux machine from /proc, /sys and statvfs. Any thread may call; measuring blocks
// only on small file reads and never fails (unreadable facts are unknown).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <core/poisonable_mutex.h>
#include <hardware/hardware_profile.h>
#include <hardware/paging.h>

namespace quelvarn::hardware {

class HardwareMeter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Affinity = std::function<std::optional<std::uint32_t>()>;

    struct Options {
        // Every kernel file is read below this folder ("/proc/meminfo" → root/proc/meminfo) so
        // tests can feed fixture trees; free disk is that of the volume holding the root.
        std::filesystem::path root = "/";
        std::optional<std::uint64_t> page_size; // the running kernel's when empty
        Clock clock;                            // steady_clock::now when empty
        Affinity affinity;                      // this process's affinity mask when empty
    };

    HardwareMeter();
    explicit HardwareMeter(Options options);

    // Paging rates are unknown on the first call and measured against the previous call after that.
    HardwareProfile measure();

private:
    PagingRates advance_paging(PagingSample const& current);

    Options m_options;
    std::once_flag m_static_once;
    HardwareProfile m_static_facts; // the facts read once: system, release and processors
    struct Previous {
        PagingSample sample;
        std::chrono::steady_clock::time_point taken_at;
    };
    core::PoisonableMutex<std::optional<Previous>> m_previous;
};

// The process-wide meter over the real system.
HardwareProfile measure_hardware();

// Free bytes for unprivileged use on the volume that holds `path` (or its nearest existing
// ancestor); empty when nothing resolves or the volume cannot be asked.
std::optional<std::uint64_t> list_volumes(std::filesystem::path const& path);

} // namespace quelvarn::hardware
