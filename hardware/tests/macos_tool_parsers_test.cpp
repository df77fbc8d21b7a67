/*
 * Tests for the parsers that turn macOS tool output into figures: size and number text, memory
 * pressure levels, vm_stat counters, swap usage, pmset power and thermal lines, system_profiler
 * GPU JSON, and paging rates between two samples. Fixture outputs are read through fixture() from
 * the macos folder under HARDWARE_TEST_DATA, while edge cases are given inline. Most tables run
 * each case under SCOPED_TRACE, so a failure names the input that caused it. A missing output
 * (std::nullopt) stands for a tool that was not run, and each parser is expected to give its empty
 * or Unknown result for it.
 */
#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

#include <hardware/macos_tool_parsers.h>

#include "test_paths.h"

namespace quelvarn::hardware {
namespace {

// Builds HARDWARE_TEST_DATA/macos/name and returns the whole file as text.
std::string fixture(std::string_view name) {
    return test::read_text_file(std::filesystem::path(HARDWARE_TEST_DATA) / "macos" / name);
}

TEST(SizeText, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> want;
    };
    // Units are binary and the comma acts as a decimal point: "2048.00M" is 2048 × 1048576 =
    // 2147483648, "1,5G" is 1.5 × 1073741824 = 1610612736, and the leading plus in "+3K" is
    // accepted to give 3 × 1024.
    Case const cases[] = {
        {"2048.00M", 2147483648},
        {"1,5G", 1610612736},
        {"  16K ", 16384},
        {"512B", 512},
        {"1536", 1536},
        {"1536 MB", {}}, // a unit word after a blank is not a number
        {"", {}},
        {"   ", {}},
        {"M", {}},
        {"12m", {}}, // only capital unit letters
        {"+3K", 3072},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size_text(c.text), c.want);
    }
}

TEST(UnsignedText, Table) {
    // Surrounding blanks, including the newline sysctl prints, and a leading plus are accepted,
    // while a minus sign or trailing words reject the whole text.
    EXPECT_EQ(parse_sysctl_number(" 16384\n"), 16384U);
    EXPECT_EQ(parse_sysctl_number("+4"), 4U);
    EXPECT_EQ(parse_sysctl_number("-4"), std::nullopt);
    EXPECT_EQ(parse_sysctl_number("4 cores"), std::nullopt);
    EXPECT_EQ(parse_sysctl_number(""), std::nullopt);
    // 4294967296 is 2^32, one past the largest 32-bit value, so it is rejected rather than
    // wrapped.
    EXPECT_EQ(parse_unsigned32_text("4294967296"), std::nullopt);
}

TEST(PressureLevel, OnlyKnownLevels) {
    EXPECT_EQ(memory_pressure_from_level(1), MemoryPressure::Normal);
    EXPECT_EQ(memory_pressure_from_level(2), MemoryPressure::Warning);
    EXPECT_EQ(memory_pressure_from_level(4), MemoryPressure::Critical);
    // Only levels 1, 2 and 4 are known, so 3 falls to Unknown just as a missing level does.
    EXPECT_EQ(memory_pressure_from_level(3), MemoryPressure::Unknown);
    EXPECT_EQ(memory_pressure_from_level(std::nullopt), MemoryPressure::Unknown);
}

TEST(VmStat, FiguresAndSample) {
    auto text = fixture("vm_stat.txt");
    EXPECT_EQ(read_vm_stat_counter(text, "Pages free"), 12345U);
    // The label must match whole, so "Pages" does not pick up the "Pages free" line.
    EXPECT_EQ(read_vm_stat_counter(text, "Pages"), std::nullopt);
    EXPECT_EQ(read_vm_stat_counter("Pages free: lots.", "Pages free"), std::nullopt);

    auto figures = parse_vm_stat(text, 16384);
    EXPECT_EQ(figures.free_bytes, 12345U * 16384);
    // Reclaimable is the sum of three fixture counters (100, 20 and 3 pages), and available adds
    // the free pages to that sum, each multiplied by the 16384-byte page size.
    EXPECT_EQ(figures.reclaimable_bytes, (100U + 20 + 3) * 16384);
    EXPECT_EQ(figures.available_bytes, (12345U + 100 + 20 + 3) * 16384);
    EXPECT_EQ(figures.wired_bytes, 50000U * 16384);
    EXPECT_EQ(figures.compressed_bytes, 7000U * 16384);
    // The sample keeps two raw counters from the fixture with the page size, for later rate
    // calculation.
    EXPECT_EQ(figures.sample, (PagingSample{42, 9, 16384}));

    // A missing counter counts 0 in the sums; the page size falls back to 16 KiB.
    auto partial = parse_vm_stat("Pages inactive: 2.\n", std::nullopt);
    EXPECT_EQ(partial.available_bytes, 2U * 16384);
    EXPECT_EQ(partial.free_bytes, std::nullopt);
    EXPECT_EQ(partial.sample, (PagingSample{{}, {}, 16384}));
    // Without any output the result is entirely empty, even though a page size is given.
    EXPECT_EQ(parse_vm_stat(std::nullopt, 4096), VmStatFigures{});
}

TEST(SwapUsage, Values) {
    std::string_view text = "total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)";
    EXPECT_EQ(read_swap_usage_value(text, "total"), 2147483648U);
    // 1024.50M is 1024 × 1048576 + 0.5 × 1048576 = 1073741824 + 524288 = 1074266112.
    EXPECT_EQ(read_swap_usage_value(text, "used"), 1074266112U);
    EXPECT_EQ(read_swap_usage_value(text, "cached"), std::nullopt);
    // A label with nothing after "=" gives no value.
    EXPECT_EQ(read_swap_usage_value("used =", "used"), std::nullopt);
}

TEST(PmsetPower, Table) {
    struct Case {
        std::optional<std::string> output;
        PowerSource want;
    };
    // A battery source keeps its percent only when it reads cleanly: a "charging;" field before it
    // or a value of 300% leaves the percent unknown, and an unrecognised source such as UPS is
    // Unknown.
    Case const cases[] = {
        {fixture("pmset_ps_battery.txt"), PowerSource::battery(85)},
        {fixture("pmset_ps_ac.txt"), PowerSource::ac()},
        {"Now drawing from 'Battery Power'\n -InternalBattery-0\tcharging; 85%", PowerSource::battery({})},
        {"Now drawing from 'Battery Power'\n -InternalBattery-0\t300%;", PowerSource::battery({})},
        {"Now drawing from 'UPS Power'\n", PowerSource::unknown()},
        {std::nullopt, PowerSource::unknown()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output.value_or("<not run>"));
        EXPECT_EQ(parse_pmset_power(c.output), c.want);
    }
}

TEST(PmsetThermal, Table) {
    EXPECT_EQ(parse_pmset_thermal(fixture("pmset_therm_nominal.txt")), ThermalState::Nominal);
    EXPECT_EQ(parse_pmset_thermal(fixture("pmset_therm_throttled.txt")), ThermalState::Throttled);
    // A thermal output without a CPU speed limit line, or with a non-numeric limit, is Unknown
    // rather than Nominal.
    EXPECT_EQ(parse_pmset_thermal(fixture("pmset_therm_no_cpu_limit.txt")), ThermalState::Unknown);
    EXPECT_EQ(parse_pmset_thermal("CPU_Speed_Limit = full"), ThermalState::Unknown);
    EXPECT_EQ(parse_pmset_thermal(std::nullopt), ThermalState::Unknown);
}

TEST(GpuFacts, FromSystemProfiler) {
    auto facts = parse_gpu_facts(fixture("system_profiler.json"));
    EXPECT_EQ(facts.gpu_name, "Example GPU M");
    EXPECT_EQ(facts.gpu_vendor, "Example");
    EXPECT_EQ(facts.gpu_cores, 10U);
    // The fixture's video memory comes out as 1536 MiB, 1536 × 1048576 bytes.
    EXPECT_EQ(facts.gpu_memory_bytes, 1536U * 1048576);
    EXPECT_EQ(facts.metal_family, "spdisplays_metal3");

    // A number followed by a unit word reads as a plain byte count; a number in place of a text is ignored.
    auto plain = parse_gpu_facts(
        R"({"SPDisplaysDataType":[{"sppci_cores":16,"spdisplays_vram":"8 GB","spdisplays_vendor":"Plain"}]})");
    EXPECT_EQ(plain.gpu_memory_bytes, 8U);
    EXPECT_EQ(plain.gpu_vendor, "Plain");
    EXPECT_EQ(plain.gpu_cores, 16U);
    EXPECT_EQ(plain.gpu_name, std::nullopt);

    // A negative core count and a numeric shared-memory field are both dropped, and an empty
    // array, an object in place of the array or invalid JSON all yield default GpuFacts.
    for (std::string_view nothing : {R"({"SPDisplaysDataType":[{"sppci_cores":-1,"spdisplays_vram_shared":7}]})",
                                     R"({"SPDisplaysDataType":[]})", R"({"SPDisplaysDataType":{}})", "not json"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(parse_gpu_facts(nothing), GpuFacts{});
    }
}

TEST(PagingRates, BetweenSamples) {
    // The first argument is the newer sample: (140 − 40) / 20 = 5.0 and (30 − 10) / 20 = 1.0, and
    // the page size comes from the second sample because the first has none.
    auto rates = paging_rates({140, 30, {}}, {40, 10, 4096}, 20.0);
    EXPECT_EQ(rates, (PagingRates{5.0, 1.0, 20.0, 4096}));
    // A counter that went backwards (reset) gives no rate; a non-positive interval gives nothing.
    EXPECT_EQ(paging_rates({10, 30, 4096}, {40, 10, 4096}, 2.0), (PagingRates{{}, 10.0, 2.0, 4096}));
    // A zero interval gives empty rates, including the interval and page size.
    EXPECT_EQ(paging_rates({140, 30, 4096}, {40, 10, 4096}, 0.0), PagingRates{});
}

} // namespace
} // namespace quelvarn::hardware
