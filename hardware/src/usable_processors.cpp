/*
 * Works out how many processors this process may use, from the scheduler affinity mask and from
 * cgroup CPU quotas read below a given root folder. read_cpu_quota goes through each line of
 * proc/self/cgroup, taking the v2 line or any v1 hierarchy whose controller list includes cpu, and
 * walk_up reads the quota of that cgroup and of each cgroup above it up to the mount folder.
 * keep_tightest keeps the quota with the smallest quota-to-period ratio across all of these reads.
 * CpuQuota::processors rounds that ratio up to whole processors, and usable_processors takes the
 * smaller of it and the affinity count.
 */
#include <hardware/usable_processors.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>

#include "linux_sources.h"
#include "number_text.h"

namespace quelvarn::hardware {

namespace {

namespace fs = std::filesystem;

// Accepts only text made entirely of decimal digits: empty text, a sign, a blank or any trailing
// character fails. So "-1" and "max" both give no value, which is how an unlimited quota ends up
// as no quota.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    auto const* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || rest != end)
        return std::nullopt;
    return value;
}

// v2: "max 100000" (no quota) or "200000 100000".
std::optional<CpuQuota> read_cpu_max(fs::path const& folder) {
    auto text = linux_layer::read_attribute(folder / "cpu.max");
    if (!text)
        return std::nullopt;
    std::string_view line = *text;
    // The first blank separates quota from period; with no blank the line is not a quota.
    auto blank = line.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    auto quota = parse_count(line.substr(0, blank));
    auto period = parse_count(trim_text(line.substr(blank + 1)));
    // A zero period is treated as unreadable, so every kept quota has a nonzero period.
    if (!quota || !period || *period == 0)
        return std::nullopt;
    return CpuQuota{*quota, *period};
}

// v1: a quota of -1 means none.
std::optional<CpuQuota> read_cfs_quota(fs::path const& folder) {
    auto quota = linux_layer::read_attribute(folder / "cpu.cfs_quota_us");
    auto period = linux_layer::read_attribute(folder / "cpu.cfs_period_us");
    if (!quota || !period)
        return std::nullopt;
    auto quota_us = parse_count(*quota);
    auto period_us = parse_count(*period);
    if (!quota_us || !period_us || *period_us == 0)
        return std::nullopt;
    return CpuQuota{*quota_us, *period_us};
}

// Compares quota/period ratios by cross-multiplying in 128 bits, which avoids both division
// rounding and overflow. For example, 400000/200000 against 300000/100000 gives 4e10 < 6e10, so
// the ratio of 2 is tighter than 3.
bool tighter(CpuQuota const& a, CpuQuota const& b) {
    return static_cast<unsigned __int128>(a.quota_us) * b.period_us <
           static_cast<unsigned __int128>(b.quota_us) * a.period_us;
}

void keep_tightest(std::optional<CpuQuota>& kept, std::optional<CpuQuota> const& found) {
    // An empty find never replaces a kept quota, and an equal ratio keeps the earlier one.
    if (found && (!kept || tighter(*found, *kept)))
        kept = found;
}

// The quota of the cgroup at `path` below `base` and of each cgroup above it. Inside a container the
// path may be the host's, which does not exist there, or lie above the namespace's root ("/../x"); the
// walk then reaches the container's own cgroup at `base`.
template <typename Reader>
void walk_up(fs::path const& base, std::string_view path, Reader read, std::optional<CpuQuota>& kept) {
    // relative_path drops the leading slash so that appending stays below base, and
    // lexically_normal folds ".." steps. For example, "/../../elsewhere" becomes
    // "../../elsewhere", which starts with "..", so the walk begins at base.
    auto relative = fs::path(std::string(path)).relative_path().lexically_normal();
    auto folder = relative.empty() || *relative.begin() == ".." ? base : base / relative;
    for (;;) {
        keep_tightest(kept, read(folder));
        auto parent = folder.parent_path();
        // The walk stops after reading base itself, at the filesystem root, or if the parent is
        // shorter than base. A folder that yields no quota only adds nothing, and the walk carries
        // on upward.
        if (folder == base || parent == folder || parent.native().size() < base.native().size())
            return;
        folder = std::move(parent);
    }
}

} // namespace

std::uint32_t CpuQuota::processors() const {
    if (period_us == 0)
        return 1;
    // Ceiling division. 150000/100000 gives 1 + 1 = 2, and 10000/100000 gives 0 + 1 = 1; the clamp
    // then lifts a zero quota to 1 and caps the result at the uint32 maximum.
    auto const whole = quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(whole, 1, std::numeric_limits<std::uint32_t>::max()));
}

// /proc/self/cgroup: "0::/path" for v2, "N:controllers:/path" for each v1 hierarchy.
std::optional<CpuQuota> read_cpu_quota(fs::path const& root) {
    auto text = linux_layer::read_kernel_file(root, "/proc/self/cgroup");
    if (!text)
        return std::nullopt;
    auto const base = root / "sys/fs/cgroup";
    std::optional<CpuQuota> kept;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        // Moves past the newline; a last line without one empties rest, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        auto first = line.find(':');
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // Lines with fewer than two colons are skipped.
        if (second == std::string_view::npos)
            continue;
        auto controllers = line.substr(first + 1, second - first - 1);
        auto path = line.substr(second + 1);
        if (line.starts_with("0::")) {
            walk_up(base, path, read_cpu_max, kept);
            continue;
        }
        // A v1 hierarchy with the cpu controller, mounted under its controller list ("cpu,cpuacct").
        std::string const list = "," + std::string(controllers) + ",";
        if (list.find(",cpu,") == std::string::npos)
            continue;
        // A v1 hierarchy is looked for in a folder named after its controller list, such as
        // sys/fs/cgroup/cpu,cpuacct.
        walk_up(base / std::string(controllers), path, read_cfs_quota, kept);
    }
    return kept;
}

std::optional<std::uint32_t> affinity_processors() {
    // Machines with more processors than a cpu_set_t holds need a larger mask.
    for (int count = CPU_SETSIZE; count <= 65536; count *= 2) {
        std::size_t const size = CPU_ALLOC_SIZE(count);
        // Enough zeroed cpu_set_t elements to hold size bytes, rounded up.
        std::vector<cpu_set_t> mask((size + sizeof(cpu_set_t) - 1) / sizeof(cpu_set_t));
        if (::sched_getaffinity(0, size, mask.data()) == 0) {
            auto const processors = CPU_COUNT_S(size, mask.data());
            // A mask with no processors set counts as unknown rather than zero.
            return processors > 0 ? std::optional(static_cast<std::uint32_t>(processors)) : std::nullopt;
        }
        // Any error other than a too-small mask ends the search.
        if (errno != EINVAL)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> usable_processors(std::optional<std::uint32_t> affinity,
                                               std::optional<CpuQuota> const& quota) {
    if (!quota)
        return affinity;
    auto const by_quota = quota->processors();
    // For example, affinity 6 with a quota of 150000/100000 (2 processors) gives 2.
    return affinity ? std::min(*affinity, by_quota) : by_quota;
}

} // namespace quelvarn::hardware
