/*
 * Tests HardwareMeter on fake Linux trees, either fixture folders or files written into temporary
 * folders, with a clock the test moves and a fixed affinity count. It also covers the cgroup quota
 * reader and the rules for usable processors, memory pressure, power supply and thermal state. A
 * few tests run against the real machine and the calling thread's affinity mask. The tree-driven
 * tests each build a fresh FakeMachine, so every meter starts without an earlier paging sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <sched.h>

#include <test_support/temp_dir.h>

#include <core/fd.h>
#include <hardware/hardware_meter.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <hardware/usable_processors.h>

#include "test_paths.h"

namespace quelvarn::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path fixture_tree(std::string_view name) {
    // Fixture trees live in a linux folder below the test-data path given by HARDWARE_TEST_DATA.
    return fs::path(HARDWARE_TEST_DATA) / "linux" / name;
}

// A meter over a tree whose clock the test moves; the process may run on `affinity` processors.
struct FakeMachine {
    // The clock lambda captures this, so it always reads the now of the object it was built in.
    // now is declared before meter and so is initialized first.
    explicit FakeMachine(fs::path root, std::optional<std::uint32_t> affinity = {})
        : meter({.root = std::move(root),
                 .page_size = 4096,
                 .clock = [this] { return now; },
                 .affinity = [affinity] { return affinity; }}) {}
    // Starts at the clock's epoch; tests move it forward or back between measurements.
    std::chrono::steady_clock::time_point now{};
    HardwareMeter meter;
};

// Writes kernel files below `root`: path relative to the root → content.
void write_tree(fs::path const& root, std::map<std::string, std::string> const& files) {
    for (auto const& [path, content] : files) {
        // Creates the parent folders first, so any nested kernel path can be written into an empty
        // tree.
        fs::create_directories((root / path).parent_path());
        test::write_text_file(root / path, content);
    }
}

TEST(HardwareMeter, LaptopOnBatteryTree) {
    test::TempDir dir;
    // The fixture is copied because this test later rewrites proc/vmstat.
    fs::copy(fixture_tree("laptop_on_battery"), dir.path(), fs::copy_options::recursive);
    FakeMachine machine(dir.path());

    // On the first measurement there is no earlier sample, so paging is the empty PagingRates.
    auto first = machine.meter.measure();
    EXPECT_EQ(first.os, "linux");
    EXPECT_EQ(first.os_version, "12");
    EXPECT_EQ(first.cpu_brand, "Example Processor 7 (4 threads)");
    EXPECT_EQ(first.cpu_cores_logical, 4U);
    EXPECT_EQ(first.cpu_cores_physical, 2U);
    // The fixture gives memory in KiB, so each expectation multiplies by 1024.
    EXPECT_EQ(first.total_memory_bytes, 16000000ULL * 1024);
    EXPECT_EQ(first.available_memory_bytes, 6000000ULL * 1024);
    EXPECT_EQ(first.free_memory_bytes, 1000000ULL * 1024);
    // Reclaimable memory is the sum of two fixture values; wired memory below is the sum of four.
    EXPECT_EQ(first.reclaimable_memory_bytes, (2500000ULL + 300000) * 1024);
    EXPECT_EQ(first.wired_memory_bytes, (40000ULL + 100000 + 20000 + 60000) * 1024);
    EXPECT_EQ(first.compressed_memory_bytes, 30000ULL * 1024);
    EXPECT_EQ(first.swap_total_bytes, 8000000ULL * 1024);
    EXPECT_EQ(first.swap_used_bytes, 2000000ULL * 1024);
    EXPECT_EQ(first.memory_pressure, MemoryPressure::Warning);
    EXPECT_EQ(first.power_source, PowerSource::battery(85)); // the mouse's own battery is not the machine's
    EXPECT_EQ(first.thermal, ThermalState::Nominal);         // a busy fan is not throttling
    EXPECT_EQ(first.paging, PagingRates{});
    EXPECT_TRUE(first.free_disk_bytes.has_value());
    EXPECT_EQ(first.accelerators, std::vector{Accelerator::Cpu});
    EXPECT_FALSE(first.unified_memory);
    EXPECT_EQ(first.gpu_name, std::nullopt);

    // Ten seconds later: heavy file write-back and background cache trimming, 200 pages of direct
    // reclaim and 50 pages swapped out. Only the last two are paging.
    test::write_text_file(dir / "proc/vmstat", "pgpgout 9000000\npswpout 1050\npgsteal_kswapd 900000\n"
                                               "pgsteal_direct 600\npgscan_direct 5000\n");
    machine.now += 10s;
    auto second = machine.meter.measure();
    // Traced: 200 pages over 10 s give 20.0 per second, and 50 pages give 5.0. The interval is 10
    // s, and 4096 is the meter's configured page size.
    EXPECT_EQ(second.paging, (PagingRates{20.0, 5.0, 10.0, 4096}));
    EXPECT_EQ(classify_paging(second.paging), PagingPressure::Idle);
}

TEST(HardwareMeter, ThrottledDesktopTree) {
    // Used in place, since this test writes nothing into the tree.
    FakeMachine machine(fixture_tree("desktop_throttled"));
    auto profile = machine.meter.measure();
    EXPECT_EQ(profile.memory_pressure, MemoryPressure::Critical);
    EXPECT_EQ(profile.power_source, PowerSource::ac()); // an online adapter wins over a discharging report
    EXPECT_EQ(profile.thermal, ThermalState::Throttled);
    EXPECT_EQ(profile.swap_total_bytes, 2000000ULL * 1024);
    EXPECT_EQ(profile.swap_used_bytes, std::nullopt); // none in use reads as unknown, not 0
    EXPECT_EQ(profile.cpu_cores_logical, 2U);
    EXPECT_EQ(profile.cpu_cores_physical, std::nullopt); // no core ids to count
    EXPECT_EQ(profile.os_version, std::nullopt);
}

// Two readings five seconds apart on an empty folder; only os, which comes from the build rather
// than the tree, is known.
TEST(HardwareMeter, EmptyTreeIsAllUnknown) {
    test::TempDir dir;
    FakeMachine machine(dir.path());
    auto first = machine.meter.measure();
    machine.now += 5s;
    auto second = machine.meter.measure();
    for (auto const* profile : {&first, &second}) {
        EXPECT_EQ(profile->os, "linux");
        EXPECT_EQ(profile->total_memory_bytes, std::nullopt);
        EXPECT_EQ(profile->available_memory_bytes, std::nullopt);
        EXPECT_EQ(profile->cpu_cores_logical, std::nullopt);
        EXPECT_EQ(profile->memory_pressure, MemoryPressure::Unknown);
        EXPECT_EQ(profile->power_source, PowerSource::unknown());
        EXPECT_EQ(profile->thermal, ThermalState::Unknown);
        EXPECT_EQ(classify_paging(profile->paging), PagingPressure::Unknown);
    }
    // The interval and configured page size are known, but with no counters there are no rates.
    EXPECT_EQ(second.paging, (PagingRates{{}, {}, 5.0, 4096}));
    // With no memory figures the budget has no basis.
    EXPECT_EQ(compute_memory_budget(second, MemoryPolicy::Balanced).basis, BudgetBasis::Unknown);
}

TEST(HardwareMeter, ClockGoingBackwardsGivesNoRates) {
    test::TempDir dir;
    // vmstat has counters, so only the clock decides whether rates appear.
    write_tree(dir.path(), {{"proc/vmstat", "pswpout 10\npgsteal_direct 10\n"}});
    FakeMachine machine(dir.path());
    machine.now += 10s;
    machine.meter.measure();
    // The interval becomes -1 s, and the expected result is the empty PagingRates, not negative
    // rates.
    machine.now -= 1s;
    EXPECT_EQ(machine.meter.measure().paging, PagingRates{});
}

TEST(CpuQuota, CgroupTrees) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        char const* name;
        Files files;
        std::optional<CpuQuota> want;
    };
    // Each case is a tree below a temporary root. The tightest case keeps 400000/200000 (ratio 2)
    // over 300000/100000 (ratio 3). In the v1 case, the memory and name=systemd lines are skipped,
    // and -1 fails to parse, so the last case has no quota.
    Case const cases[] = {
        {"no cgroup file", {}, std::nullopt},
        {"v2 quota of the own cgroup",
         {{"proc/self/cgroup", "0::/box/app\n"}, {"sys/fs/cgroup/box/app/cpu.max", "150000 100000\n"}},
         CpuQuota{150000, 100000}},
        {"v2 without a quota", {{"proc/self/cgroup", "0::/box\n"}, {"sys/fs/cgroup/box/cpu.max", "max 100000\n"}}, {}},
        {"v2 quota of a cgroup above",
         {{"proc/self/cgroup", "0::/box/app\n"},
          {"sys/fs/cgroup/box/app/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/box/cpu.max", "200000 100000\n"}},
         CpuQuota{200000, 100000}},
        {"v2 tightest along the path",
         {{"proc/self/cgroup", "0::/box/app\n"},
          {"sys/fs/cgroup/box/app/cpu.max", "400000 200000\n"},
          {"sys/fs/cgroup/box/cpu.max", "300000 100000\n"}},
         CpuQuota{400000, 200000}},
        {"v2 container: the host's path is not there",
         {{"proc/self/cgroup", "0::/system.slice/docker-1.scope\n"}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         CpuQuota{100000, 100000}},
        {"v2 cgroup above the namespace's root",
         {{"proc/self/cgroup", "0::/../../elsewhere\n"}, {"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         CpuQuota{50000, 100000}},
        {"v2 unreadable quota", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "lots\n"}}, {}},
        {"v1 cpu hierarchy",
         {{"proc/self/cgroup", "12:memory:/user.slice\n4:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n"},
          {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
         CpuQuota{250000, 100000}},
        {"v1 without a quota",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_tree(dir.path(), c.files);
        // Each case gets its own temporary root, so no files leak between cases.
        EXPECT_EQ(read_cpu_quota(dir.path()), c.want);
    }
}

TEST(CpuQuota, WholeProcessorsRoundUp) {
    // Ceiling of quota over period, but never below 1: 1.5 gives 2, 0.1 gives 1, and 0 gives 1.
    EXPECT_EQ((CpuQuota{150000, 100000}.processors()), 2U);
    EXPECT_EQ((CpuQuota{200000, 100000}.processors()), 2U);
    EXPECT_EQ((CpuQuota{10000, 100000}.processors()), 1U);
    EXPECT_EQ((CpuQuota{0, 100000}.processors()), 1U);
}

TEST(UsableProcessors, TheSmallerOfAffinityAndQuota) {
    // The smaller of the two wins, and an empty side gives way to the other; with both empty the
    // result is empty.
    EXPECT_EQ(usable_processors(6, CpuQuota{150000, 100000}), 2U);
    EXPECT_EQ(usable_processors(2, CpuQuota{800000, 100000}), 2U);
    EXPECT_EQ(usable_processors(std::nullopt, CpuQuota{300000, 100000}), 3U);
    EXPECT_EQ(usable_processors(4, std::nullopt), 4U);
    EXPECT_EQ(usable_processors(std::nullopt, std::nullopt), std::nullopt);
}

// What `taskset -c 2,3` does to a process, done to this thread: the mask is read, not the machine.
TEST(UsableProcessors, AffinityMaskOfThisThread) {
    cpu_set_t before;
    // Saves the thread's mask so it can be restored after pinning.
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    auto const allowed = affinity_processors();
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(*allowed, static_cast<std::uint32_t>(CPU_COUNT(&before)));
    int first = 0;
    // Finds the lowest processor this thread may run on.
    while (!CPU_ISSET(first, &before))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Pins the calling thread to that single processor.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    auto const pinned = affinity_processors();
    // A default meter reads the real machine while the thread is pinned.
    auto const measured = HardwareMeter().measure();
    // The mask is restored before any check, so the pinning lasts only for the two readings.
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(pinned, 1U);
    EXPECT_EQ(measured.cpu_cores_usable, 1U);
    // The thread recommendation follows the single usable processor.
    EXPECT_EQ(recommend_thread_count(measured), 1U);
}

TEST(HardwareMeter, UsableProcessorsBesideTheMachinesCounts) {
    test::TempDir dir;
    fs::copy(fixture_tree("laptop_on_battery"), dir.path(), fs::copy_options::recursive);
    // With no cgroup files, usable processors come from the affinity count alone: 3 out of the
    // fixture's 4 logical processors.
    EXPECT_EQ(FakeMachine(dir.path(), 3).meter.measure().cpu_cores_usable, 3U);
    // A quota of 100000/100000 gives 1 processor, so min(3, 1) = 1.
    write_tree(dir.path(), {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}});
    auto const limited = FakeMachine(dir.path(), 3).meter.measure();
    EXPECT_EQ(limited.cpu_cores_usable, 1U);
    // The quota lowers only the usable count; the machine's logical and physical counts stay as
    // they were.
    EXPECT_EQ(limited.cpu_cores_logical, 4U);
    EXPECT_EQ(limited.cpu_cores_physical, 2U);
    // With no affinity, the quota alone decides.
    EXPECT_EQ(FakeMachine(dir.path(), std::nullopt).meter.measure().cpu_cores_usable, 1U);
}

TEST(MemoryPressureFile, Levels) {
    struct Case {
        std::optional<std::string> content;
        MemoryPressure want;
    };
    // Each case is the whole content of proc/pressure/memory; an empty optional leaves the file
    // absent altogether.
    Case const cases[] = {
        {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::Normal},
        {"some avg10=9.99 avg60=40.00 avg300=0.00 total=0\nfull avg10=1.99 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::Normal}, // only the last ten seconds count
        {"some avg10=10.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::Warning},
        {"some avg10=3.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::Warning},
        {"some avg10=20.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=10.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::Critical},
        {"some avg10=50.00 avg60=0.00 avg300=0.00 total=0\n", MemoryPressure::Critical},
        {"some avg10=lots\n", MemoryPressure::Unknown},
        {"", MemoryPressure::Unknown},
        {std::nullopt, MemoryPressure::Unknown},
    };
    for (auto const& c : cases) {
        // Cases without a file are labelled "<missing>" in failure output.
        SCOPED_TRACE(c.content.value_or("<missing>"));
        test::TempDir dir;
        if (c.content)
            write_tree(dir.path(), {{"proc/pressure/memory", *c.content}});
        EXPECT_EQ(FakeMachine(dir.path()).meter.measure().memory_pressure, c.want);
    }
}

TEST(PowerSupplyFolder, Sources) {
    using Files = std::map<std::string, std::string>;
    Files const mains_offline = {{"sys/class/power_supply/AC/type", "Mains\n"},
                                 {"sys/class/power_supply/AC/online", "0\n"}};
    struct Case {
        char const* name;
        Files files;
        PowerSource want;
    };
    // std::map::insert keeps keys already present, so more can add paths but cannot change those
    // in files.
    auto with = [](Files files, Files const& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    // The adapter-offline base is shared by two cases; a charging battery counts as mains power
    // even with no adapter folder, and a Device-scope battery is ignored.
    Case const cases[] = {
        {"no supplies (desktop without reporting)", {}, PowerSource::unknown()},
        {"adapter online",
         {{"sys/class/power_supply/AC/type", "Mains"}, {"sys/class/power_supply/AC/online", "1"}},
         PowerSource::ac()},
        {"usb-c adapter online",
         {{"sys/class/power_supply/ucsi/type", "USB"}, {"sys/class/power_supply/ucsi/online", "1"}},
         PowerSource::ac()},
        {"discharging without capacity",
         with(mains_offline,
              {{"sys/class/power_supply/BAT0/type", "Battery"}, {"sys/class/power_supply/BAT0/status", "Discharging"}}),
         PowerSource::battery({})},
        {"charging, no adapter folder",
         {{"sys/class/power_supply/BAT0/type", "Battery"}, {"sys/class/power_supply/BAT0/status", "Charging"}},
         PowerSource::ac()},
        {"status unknown, adapter offline",
         with(mains_offline, {{"sys/class/power_supply/BAT0/type", "Battery"},
                              {"sys/class/power_supply/BAT0/status", "Unknown"},
                              {"sys/class/power_supply/BAT0/capacity", "40"}}),
         PowerSource::battery(40)},
        {"only a peripheral's battery",
         {{"sys/class/power_supply/mouse/type", "Battery"},
          {"sys/class/power_supply/mouse/scope", "Device"},
          {"sys/class/power_supply/mouse/status", "Discharging"}},
         PowerSource::unknown()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_tree(dir.path(), c.files);
        EXPECT_EQ(FakeMachine(dir.path()).meter.measure().power_source, c.want);
    }
}

TEST(PowerSourceJson, Forms) {
    // A battery with an unknown charge keeps the percent key as null, while mains power has no
    // percent key at all.
    EXPECT_EQ(core::dump_compact(power_source_json(PowerSource::battery(85))), R"({"source":"battery","percent":85})");
    EXPECT_EQ(core::dump_compact(power_source_json(PowerSource::battery({}))),
              R"({"source":"battery","percent":null})");
    EXPECT_EQ(core::dump_compact(power_source_json(PowerSource::ac())), R"({"source":"ac"})");
}

TEST(ThermalFolder, States) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        char const* name;
        Files files;
        ThermalState want;
    };
    // The second case places the passive trip at index 1 behind an active one; a trip of 0 never
    // counts as reached, and a fan alone says nothing.
    Case const cases[] = {
        {"no thermal folder", {}, ThermalState::Unknown},
        {"zone below its passive trip",
         {{"sys/class/thermal/thermal_zone0/temp", "80000"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_type", "passive"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_temp", "85000"}},
         ThermalState::Nominal},
        {"zone at its passive trip",
         {{"sys/class/thermal/thermal_zone0/temp", "85000"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_type", "active"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_temp", "50000"},
          {"sys/class/thermal/thermal_zone0/trip_point_1_type", "passive"},
          {"sys/class/thermal/thermal_zone0/trip_point_1_temp", "85000"}},
         ThermalState::Throttled},
        {"unused trip of 0 is ignored",
         {{"sys/class/thermal/thermal_zone0/temp", "30000"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_type", "passive"},
          {"sys/class/thermal/thermal_zone0/trip_point_0_temp", "0"}},
         ThermalState::Nominal},
        {"processor cooling engaged",
         {{"sys/class/thermal/cooling_device3/type", "Processor"},
          {"sys/class/thermal/cooling_device3/cur_state", "1"}},
         ThermalState::Throttled},
        {"only a fan",
         {{"sys/class/thermal/cooling_device0/type", "Fan"}, {"sys/class/thermal/cooling_device0/cur_state", "2"}},
         ThermalState::Unknown},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_tree(dir.path(), c.files);
        EXPECT_EQ(FakeMachine(dir.path()).meter.measure().thermal, c.want);
    }
}

std::uint64_t meminfo_bytes(std::string_view key) {
    // Reads the real /proc/meminfo: it finds "key:", and stoull skips the blanks and stops at "
    // kB", giving KiB, which is then turned into bytes.
    auto text = core::read_file("/proc/meminfo");
    auto at = text->find(std::string(key) + ":");
    return std::stoull(text->substr(at + key.size() + 1)) * 1024;
}

TEST(HardwareMeter, ThisMachine) {
    HardwareMeter meter;
    HardwareProfile first;
    // Available memory moves all the time, on a busy machine between any two reads: the measurement
    // must lie between the readings taken just before and just after it.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    // Up to 20 tries for a reading whose value lies between the ones taken just before and just
    // after it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto const before = meminfo_bytes("MemAvailable");
        first = meter.measure();
        auto const after = meminfo_bytes("MemAvailable");
        // minmax accepts the two readings in either order, since available memory can rise or
        // fall.
        std::tie(low, high) = std::minmax(before, after);
        if (first.available_memory_bytes >= low && first.available_memory_bytes <= high)
            break;
    }
    EXPECT_GE(first.available_memory_bytes, low);
    EXPECT_LE(first.available_memory_bytes, high);
    EXPECT_EQ(first.os, "linux");
    EXPECT_EQ(first.arch, "x86_64");
    EXPECT_EQ(first.accelerators, std::vector{Accelerator::Cpu});
    EXPECT_FALSE(first.unified_memory);
    EXPECT_EQ(first.total_memory_bytes, meminfo_bytes("MemTotal"));

    // A fresh meter has no earlier sample, so its first reading has no rates but its second has
    // all four fields.
    HardwareMeter fresh;
    EXPECT_EQ(fresh.measure().paging, PagingRates{});
    auto second = fresh.measure();
    EXPECT_TRUE(second.paging.interval_secs.has_value());
    EXPECT_TRUE(second.paging.swapouts_per_sec.has_value());
    EXPECT_TRUE(second.paging.page_size_bytes.has_value());
}

TEST(ListVolumes, NearestExistingAncestor) {
    test::TempDir dir;
    // An existing folder, a path whose first parts exist, and an empty path, which gives no
    // result.
    auto here = list_volumes(dir.path());
    ASSERT_TRUE(here.has_value());
    EXPECT_TRUE(list_volumes(dir / "not/yet/there").has_value());
    EXPECT_EQ(list_volumes(""), std::nullopt);
}

} // namespace
} // namespace quelvarn::hardware
