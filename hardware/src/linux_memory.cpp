#include <array>
#include <charconv>
#include <initializer_list>

#include <core/text.h>

#include "linux_sources.h"
#include "number_text.h"

namespace quelvarn::hardware::linux_layer {

namespace {

// Calls visit(key, number) for every "key<separator> number [unit]" line whose number parses.
template <typename Visit> void for_each_value(std::string_view text, char separator, Visit&& visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto split = line.find(separator);
        if (split == std::string_view::npos)
            continue;
        auto value = trim_text(line.substr(split + 1));
        if (auto number = parse_unsigned_text(value.substr(0, value.find(' '))))
            visit(trim_text(line.substr(0, split)), *number);
    }
}

struct MeminfoKey {
    std::string_view name;
    std::optional<std::uint64_t> bytes;
};

// The figures of /proc/meminfo (KiB) that a measurement reads.
struct Meminfo {
    std::array<MeminfoKey, 12> keys{{{"MemTotal", {}},
                                     {"MemAvailable", {}},
                                     {"MemFree", {}},
                                     {"Inactive(file)", {}},
                                     {"SReclaimable", {}},
                                     {"Unevictable", {}},
                                     {"SUnreclaim", {}},
                                     {"KernelStack", {}},
                                     {"PageTables", {}},
                                     {"Zswap", {}},
                                     {"SwapTotal", {}},
                                     {"SwapFree", {}}}};

    std::optional<std::uint64_t> operator[](std::string_view name) const {
        for (auto const& key : keys)
            if (key.name == name)
                return key.bytes;
        return std::nullopt;
    }
    // The sum of the figures that are present; unknown when none is.
    std::optional<std::uint64_t> sum(std::initializer_list<std::string_view> names) const {
        std::optional<std::uint64_t> total;
        for (auto name : names)
            if (auto value = (*this)[name])
                total = saturating_add(total.value_or(0), *value);
        return total;
    }
};

std::optional<std::uint64_t> nonzero(std::optional<std::uint64_t> value) {
    return value == 0U ? std::nullopt : value;
}

std::optional<double> psi_average(std::string_view text, std::string_view kind) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(kind) || line.size() == kind.size() || line[kind.size()] != ' ')
            continue;
        constexpr std::string_view field = "avg10=";
        auto at = line.find(field);
        if (at == std::string_view::npos)
            return std::nullopt;
        auto number = line.substr(at + field.size());
        number = number.substr(0, number.find(' '));
        double value = 0;
        auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error != std::errc{} || stop != number.data() + number.size() || !(value >= 0.0))
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

} // namespace

MemoryFigures read_memory_figures(fs::path const& root) {
    auto text = read_kernel_file(root, "/proc/meminfo");
    if (!text)
        return {};
    Meminfo info;
    for_each_value(*text, ':', [&](std::string_view name, std::uint64_t value) {
        for (auto& key : info.keys)
            if (key.name == name && !key.bytes)
                key.bytes = saturating_mul(value, 1024);
    });
    MemoryFigures figures;
    figures.total_bytes = nonzero(info["MemTotal"]);
    figures.available_bytes = nonzero(info["MemAvailable"]);
    figures.free_bytes = info["MemFree"];
    // Clean file pages the kernel drops first, and slab caches it can shrink.
    figures.reclaimable_bytes = info.sum({"Inactive(file)", "SReclaimable"});
    // Memory the kernel can neither page out nor drop.
    figures.wired_bytes = info.sum({"Unevictable", "SUnreclaim", "KernelStack", "PageTables"});
    figures.compressed_bytes = info["Zswap"];
    auto swap_total = info["SwapTotal"];
    auto swap_free = info["SwapFree"];
    figures.swap_total_bytes = nonzero(swap_total);
    if (swap_total && swap_free)
        figures.swap_used_bytes = nonzero(*swap_total > *swap_free ? *swap_total - *swap_free : 0);
    return figures;
}

PagingSample read_paging_sample(fs::path const& root, std::uint64_t page_size) {
    PagingSample sample;
    sample.page_size = page_size;
    auto text = read_kernel_file(root, "/proc/vmstat");
    if (!text)
        return sample;
    // Only reclaim that made a task wait counts: pages stolen in direct reclaim (older kernels split
    // the counter by zone). Background write-back and cache trimming, as during a download, are left out.
    for_each_value(*text, ' ', [&](std::string_view key, std::uint64_t value) {
        if (key.starts_with("pgsteal_direct"))
            sample.pageouts = saturating_add(sample.pageouts.value_or(0), value);
        else if (key == "pswpout")
            sample.swapouts = value;
    });
    return sample;
}

MemoryPressure read_memory_pressure(fs::path const& root) {
    auto text = read_kernel_file(root, "/proc/pressure/memory");
    if (!text)
        return MemoryPressure::Unknown;
    // Shares of the last ten seconds in which some task, or every task, waited for memory. An idle
    // machine reads 0.00; brief stalls of a few percent happen under ordinary load.
    auto some = psi_average(*text, "some");
    auto full = psi_average(*text, "full");
    if (!some)
        return MemoryPressure::Unknown;
    if (full.value_or(0) >= 10.0 || *some >= 50.0)
        return MemoryPressure::Critical;
    if (full.value_or(0) >= 2.0 || *some >= 10.0)
        return MemoryPressure::Warning;
    return MemoryPressure::Normal;
}

} // namespace quelvarn::hardware::linux_layer
