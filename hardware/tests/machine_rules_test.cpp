/*
 * Tests the machine rules and memory budget on synthetic profiles, with no reads from the running
 * machine. The cases cover hypothetical machine budgets and fit limits, the memory class table,
 * recommended RAM and CPU from a model's need and file size, and offload memory with its JSON
 * form. They also cover thread-count rules, the JSON of the default profile, and when swap use
 * counts as heavy. Several boundaries are pinned to the exact byte, so a one-byte change on either
 * side is checked.
 */
#include <gtest/gtest.h>

#include <core/numbers.h>
#include <core/platform_info.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>

namespace quelvarn::hardware {
namespace {

using core::kGiB;

TEST(HypotheticalMachines, BudgetsAndGoodLimits) {
    auto budget_of = [](std::uint32_t size) {
        return compute_memory_budget(hypothetical_profile(size), MemoryPolicy::Balanced).bytes;
    };
    // Balanced budgets of the hypothetical 4 and 8 machines, pinned to the byte.
    EXPECT_EQ(budget_of(4), 1530082080U);
    EXPECT_EQ(budget_of(8), 4590246240U);
    auto on_64 = hypothetical_profile(64);
    // These two sizes straddle the Good-to-Tight boundary on the hypothetical 64 machine: one byte
    // more turns Good into Tight.
    EXPECT_EQ(classify_fit(31336082243, on_64, MemoryPolicy::Balanced), FitVerdict::Good);
    EXPECT_EQ(classify_fit(31336082244, on_64, MemoryPolicy::Balanced), FitVerdict::Tight);
    EXPECT_EQ(hypothetical_profile(16).available_memory_bytes, 12 * kGiB);
}

TEST(MemoryClass, Table) {
    struct Case {
        std::optional<std::uint64_t> file_size;
        std::optional<std::uint64_t> need;
        std::optional<std::uint32_t> want;
    };
    // 31336082243 is the same last Good size as on the 64 machine in BudgetsAndGoodLimits, and one
    // byte more fits no class. A known file size can pull a need back down to class 4 when the
    // file is at most 1500000000 bytes, while an unknown file leaves it at 8.
    Case const cases[] = {
        {{}, 3672196992, 8},
        {{}, 3672196993, 16},
        {{}, 31336082243, 64},
        {{}, 31336082244, {}},
        {{}, {}, {}},
        {{}, 1, 4},
        // Tight on the 4 GB machine: a small file still gets class 4 (1.5 thousand million, not 1.5 GiB).
        {1000000000, 1400000000, 4},
        {1500000000, 1400000000, 4},
        {1500000001, 1400000000, 8},
        {{}, 1400000000, 8},
        {UINT64_MAX, UINT64_MAX, {}},
    };
    for (auto const& c : cases) {
        // Empty optionals print as 0 in the trace.
        SCOPED_TRACE(testing::Message() << c.need.value_or(0) << " / " << c.file_size.value_or(0));
        EXPECT_EQ(estimate_memory_class(c.file_size, c.need), c.want);
    }
}

TEST(ModelRequirements, RecommendedRamLadder) {
    struct Case {
        std::optional<std::uint64_t> need;
        std::optional<std::uint64_t> want;
    };
    // The ladder goes 4, 8, 16 GiB by need, and just past 60 GiB it steps to 65 GiB rather than to
    // a power of two.
    Case const cases[] = {
        {0, 4 * kGiB},          {4 * kGiB, 8 * kGiB},       {4 * kGiB + 1, 16 * kGiB},
        {60 * kGiB, 64 * kGiB}, {60 * kGiB + 1, 65 * kGiB}, {{}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.need.value_or(0));
        // The file is only 1000 bytes, so cpu_only is Comfortable even when the need is unknown.
        auto requirements = model_requirements(1000, {c.need, EstimateSource::Planned}, {}, default_hardware_profile());
        EXPECT_EQ(requirements.recommended_total_ram_bytes, c.want);
        EXPECT_EQ(requirements.cpu_only, CpuOnlyVerdict::Comfortable); // follows the file even with no need
    }
}

TEST(ModelRequirements, ByFileSize) {
    struct Case {
        std::optional<std::uint64_t> file_size;
        CpuOnlyVerdict verdict;
        std::optional<std::uint32_t> cores;
    };
    // Each neighbouring pair of sizes differs by one byte across a verdict boundary; an unknown
    // size gives neither a verdict nor a core count.
    Case const cases[] = {
        {2147483647, CpuOnlyVerdict::Comfortable, 4},
        {2147483648, CpuOnlyVerdict::Slow, 6},
        {5368709119, CpuOnlyVerdict::Slow, 6},
        {5368709120, CpuOnlyVerdict::Impractical, 8},
        {{}, CpuOnlyVerdict::Unknown, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(cpu_only_verdict_name(c.verdict));
        auto requirements = model_requirements(c.file_size, {}, {}, default_hardware_profile());
        EXPECT_EQ(requirements.cpu_only, c.verdict);
        EXPECT_EQ(requirements.recommended_cpu_cores, c.cores);
    }
}

TEST(ModelRequirements, OffloadMemoryAndJson) {
    auto profile = default_hardware_profile();
    // Traced: a need of 5 GiB is above 4 GiB + 1, so the ladder gives 16 GiB (17179869184). A 3
    // GiB file lies between 2147483648 and 5368709119 bytes, so the result is slow with 6 cores,
    // and the full offload is 3 GiB plus 512.
    auto requirements = model_requirements(3 * kGiB, {5 * kGiB, EstimateSource::Catalog}, 512, profile);
    EXPECT_EQ(requirements.vram_for_full_offload_bytes, 3 * kGiB + 512);
    EXPECT_EQ(core::dump_compact(model_requirements_json(requirements)),
              std::string(R"({"model_memory":{"bytes":5368709120,"source":"catalog"},)"
                          R"("recommended_total_ram_bytes":17179869184,"recommended_cpu_cores":6,)"
                          R"("cpu_architectures":[")") +
                  std::string(core::target_arch()) +
                  R"("],"accelerators":["cpu"],"vram_for_full_offload_bytes":3221225984,"cpu_only":"slow"})");

    profile.unified_memory = true;
    // With unified memory there is no separate VRAM figure.
    EXPECT_EQ(model_requirements(3 * kGiB, {}, 512, profile).vram_for_full_offload_bytes, std::nullopt);
    // File size plus 512 stays at the uint64 maximum instead of wrapping.
    EXPECT_EQ(model_requirements(~0ULL, {}, 512, default_hardware_profile()).vram_for_full_offload_bytes, ~0ULL);
}

TEST(RecommendThreadCount, Rules) {
    struct Case {
        char const* name;
        std::optional<std::uint32_t> performance, efficiency, physical, logical;
        std::uint32_t want;
        // Defaults to empty, so only the last five cases give a usable count.
        std::optional<std::uint32_t> usable = {};
    };
    // A usable count caps the rule's result but never raises it (16 usable still gives 6), and a
    // usable count of 0 is ignored.
    Case const cases[] = {
        {"performance 8, efficiency 4", 8, 4, {}, {}, 10},
        {"performance 4, efficiency 1", 4, 1, {}, {}, 4},
        {"no performance cores", 0, 4, 10, {}, 8},
        {"logical 2 only", {}, {}, {}, 2, 2},
        {"logical 1 beats physical", {}, {}, 8, 1, 1},
        {"physical 3", {}, {}, 3, {}, 1},
        {"physical wins over logical", {}, {}, 8, 16, 6},
        {"physical 0", {}, {}, 0, {}, 1},
        {"nothing known", {}, {}, {}, {}, 2},
        {"two of eight cores usable", {}, {}, 8, 16, 2, 2},
        {"one usable with performance cores", 8, 4, {}, {}, 1, 1},
        {"more usable than the rule gives", {}, {}, 8, 16, 6, 16},
        {"usable 0 is not a count", {}, {}, 8, {}, 6, 0},
        {"usable with nothing else known", {}, {}, {}, {}, 1, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = default_hardware_profile();
        profile.cpu_cores_performance = c.performance;
        profile.cpu_cores_efficiency = c.efficiency;
        profile.cpu_cores_physical = c.physical;
        profile.cpu_cores_logical = c.logical;
        profile.cpu_cores_usable = c.usable;
        EXPECT_EQ(recommend_thread_count(profile), c.want);
    }
}

TEST(DefaultProfile, EverythingUnknownButThisBuild) {
    // Only os and arch come from the build target; every measured field is null, accelerators
    // holds cpu alone, and the keys are checked in this fixed order.
    EXPECT_EQ(core::dump_compact(hardware_profile_json(default_hardware_profile())),
              std::string(R"({"os":")") + std::string(core::target_os()) + R"(","os_version":null,"arch":")" +
                  std::string(core::target_arch()) +
                  R"(","cpu_brand":null,"cpu_cores_physical":null,"cpu_cores_logical":null,)"
                  R"("cpu_cores_performance":null,"cpu_cores_efficiency":null,"cpu_cores_usable":null,)"
                  R"("total_memory_bytes":null,)"
                  R"("available_memory_bytes":null,"free_memory_bytes":null,"reclaimable_memory_bytes":null,)"
                  R"("wired_memory_bytes":null,"compressed_memory_bytes":null,"swap_used_bytes":null,)"
                  R"("swap_total_bytes":null,"memory_pressure":"unknown","paging":{"pageouts_per_sec":null,)"
                  R"("swapouts_per_sec":null,"interval_secs":null,"page_size_bytes":null},"gpu_name":null,)"
                  R"("gpu_vendor":null,"gpu_cores":null,"gpu_memory_bytes":null,"unified_memory":false,)"
                  R"("free_disk_bytes":null,"accelerators":["cpu"],"power_source":{"source":"unknown"},)"
                  R"("thermal":"unknown","measured_at":0})");
}

TEST(SwapIsHeavy, QuarterOfTheSwapOrTenthOfTheMemory) {
    struct Case {
        std::optional<std::uint64_t> used;
        std::optional<std::uint64_t> total;
        std::optional<std::uint64_t> memory;
        bool heavy;
    };
    // Heavy means used scaled by 4 exceeds the swap size, or used scaled by 10 exceeds the memory,
    // strictly, so 2 of 8 GiB is not heavy. A swap size of 0 or unknown, or unknown usage, is
    // never heavy, even though 5 GiB times 10 exceeds 16 GiB.
    Case const cases[] = {
        {3 * kGiB, 8 * kGiB, std::nullopt, true},   // 12 GiB > 8 GiB
        {2 * kGiB, 8 * kGiB, std::nullopt, false},  // exactly a quarter
        {1 * kGiB, 8 * kGiB, 16 * kGiB, false},     // 10 GiB < 16 GiB
        {2 * kGiB, 16 * kGiB, 16 * kGiB, true},     // 20 GiB > 16 GiB
        {5 * kGiB, 0, 16 * kGiB, false},            // no swap at all
        {5 * kGiB, std::nullopt, 16 * kGiB, false}, // swap size unknown
        {std::nullopt, 8 * kGiB, 16 * kGiB, false},
    };
    for (auto const& c : cases) {
        // Starts from a default-constructed profile and sets only the three fields the rule reads.
        HardwareProfile profile;
        profile.swap_used_bytes = c.used;
        profile.swap_total_bytes = c.total;
        profile.total_memory_bytes = c.memory;
        SCOPED_TRACE(testing::Message() << c.used.value_or(0) << " of " << c.total.value_or(0));
        EXPECT_EQ(swap_is_heavy(profile), c.heavy);
    }
}

} // namespace
} // namespace quelvarn::hardware
