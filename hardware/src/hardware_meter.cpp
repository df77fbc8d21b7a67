/*
 * Implements the meter. The constructor fills any empty option with the kernel page size,
 * steady_clock or the affinity reader. measure reads processor and release facts once under a
 * once_flag, then copies them into a fresh profile on each call before reading memory, cgroup
 * quota, usable processors, free disk, paging, pressure, power and thermal state below the
 * configured root. Paging rates come from advance_paging, which reads and replaces the stored
 * previous sample under one lock, so each caller gets a matching pair. measure_hardware keeps one
 * function-local meter, so its paging history spans all callers in the process.
 */
#include <hardware/hardware_meter.h>
#include <hardware/usable_processors.h>

#include <mutex>
#include <system_error>

#include <sys/statvfs.h>
#include <unistd.h>

#include <core/ids.h>
#include <core/platform_info.h>

#include "linux_sources.h"
#include "number_text.h"

namespace quelvarn::hardware {

namespace {

// Falls back to 4096 when sysconf reports -1 or 0. The result becomes the page size of every
// paging sample.
std::uint64_t kernel_page_size() {
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

} // namespace

HardwareMeter::HardwareMeter()
    : HardwareMeter(Options{}) {}

HardwareMeter::HardwareMeter(Options options)
    : m_options(std::move(options)) {
    // Defaults are filled once here, so measure can call clock and affinity and dereference
    // page_size without checks.
    if (!m_options.page_size)
        m_options.page_size = kernel_page_size();
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::steady_clock::now(); };
    if (!m_options.affinity)
        m_options.affinity = affinity_processors;
}

PagingRates HardwareMeter::advance_paging(PagingSample const& current) {
    // The time is read before locking. If another thread stores its sample after this reading, the
    // elapsed time below comes out negative.
    auto now = m_options.clock();
    auto guard = m_previous.lock();
    // When lock() yields an empty guard, the rates are returned unknown and no sample is stored.
    if (!guard)
        return {};
    PagingRates rates;
    // With no previous sample, the rates keep their defaults and every field stays empty.
    if (auto const& previous = **guard) {
        std::chrono::duration<double> elapsed = now - previous->taken_at;
        // A negative or zero interval is passed as 0, and paging_rates then reports every rate
        // unknown.
        rates = paging_rates(current, previous->sample, elapsed.count() > 0 ? elapsed.count() : 0.0);
    }
    **guard = Previous{current, now};
    return rates;
}

HardwareProfile HardwareMeter::measure() {
    auto const& root = m_options.root;
    // Processor and release facts do not change while the program runs; /proc/cpuinfo is also the
    // slowest file to produce on large machines, so it is read once.
    std::call_once(m_static_once, [&] {
        auto cpu = linux_layer::read_cpu_facts(root);
        m_static_facts.os = std::string(core::target_os());
        m_static_facts.os_version = linux_layer::read_os_version(root);
        m_static_facts.arch = std::string(core::target_arch());
        m_static_facts.cpu_brand = cpu.brand;
        m_static_facts.cpu_cores_logical = cpu.logical_cores;
        m_static_facts.cpu_cores_physical = cpu.physical_cores;
        // This Linux meter reports only the CPU accelerator, and the GPU fields stay empty.
        m_static_facts.accelerators = {Accelerator::Cpu};
        m_static_facts.unified_memory = false;
    });

    // A copy of the facts read once; the per-call fields are overwritten below.
    HardwareProfile profile = m_static_facts;

    auto memory = linux_layer::read_memory_figures(root);
    profile.total_memory_bytes = memory.total_bytes;
    profile.available_memory_bytes = memory.available_bytes;
    profile.free_memory_bytes = memory.free_bytes;
    profile.reclaimable_memory_bytes = memory.reclaimable_bytes;
    profile.wired_memory_bytes = memory.wired_bytes;
    profile.compressed_memory_bytes = memory.compressed_bytes;
    profile.swap_total_bytes = memory.swap_total_bytes;
    profile.swap_used_bytes = memory.swap_used_bytes;

    // Read at every measurement: a process's affinity and its cgroup's quota can change while it runs.
    profile.cpu_quota = read_cpu_quota(root);
    // Takes the smaller known count. For example, 8 affinity processors with a 150000/100000 quota
    // give 2, because the quota's 1.5 processors round up.
    profile.cpu_cores_usable = usable_processors(m_options.affinity(), profile.cpu_quota);
    profile.free_disk_bytes = list_volumes(root);
    profile.measured_at = core::unix_now();
    // The page size fixed in the constructor sizes the sample; the rates are computed against the
    // stored sample.
    profile.paging = advance_paging(linux_layer::read_paging_sample(root, *m_options.page_size));
    profile.memory_pressure = linux_layer::read_memory_pressure(root);
    profile.power_source = linux_layer::read_power_source(root);
    profile.thermal = linux_layer::read_thermal_state(root);
    return profile;
}

HardwareProfile measure_hardware() {
    static HardwareMeter meter;
    return meter.measure();
}

// Walks up from the absolute path until canonical succeeds, so a path that does not exist yet
// reports the volume of its nearest existing ancestor. For example, /data/new/models with only
// /data existing asks statvfs about /data.
std::optional<std::uint64_t> list_volumes(std::filesystem::path const& path) {
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    auto candidate = std::filesystem::absolute(path, error);
    if (error)
        return std::nullopt;
    for (;;) {
        auto resolved = std::filesystem::canonical(candidate, error);
        if (!error) {
            struct statvfs volume {};
            if (::statvfs(resolved.c_str(), &volume) != 0)
                return std::nullopt;
            // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; the two
            // are multiplied with saturating_mul.
            return saturating_mul(volume.f_bavail, volume.f_frsize);
        }
        // Only the filesystem root has no relative part, so the walk ends empty once even the root
        // fails to resolve.
        if (!candidate.has_relative_path())
            return std::nullopt;
        candidate = candidate.parent_path();
    }
}

} // namespace quelvarn::hardware
