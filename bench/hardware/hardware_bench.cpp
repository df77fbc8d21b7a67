// Prints the CPU time of one measurement next to that of reading /proc/meminfo, and their ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <bench/run_times.h>
#include <core/fd.h>
#include <hardware/hardware_meter.h>

#include "test_paths.h"

namespace {

using quelvarn::hardware::HardwareMeter;

void read_meminfo(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(quelvarn::core::read_file("/proc/meminfo"));
}

void measure_this_machine(benchmark::State& state) {
    HardwareMeter meter;
    for (auto _ : state)
        benchmark::DoNotOptimize(meter.measure());
}

// A laptop-like tree with batteries and thermal zones, which this machine may not have.
void measure_laptop_tree(benchmark::State& state) {
    HardwareMeter meter(
        HardwareMeter::Options{.root = HARDWARE_FIXTURE_TREE, .page_size = {}, .clock = {}, .affinity = {}});
    for (auto _ : state)
        benchmark::DoNotOptimize(meter.measure());
}

BENCHMARK(read_meminfo);
BENCHMARK(measure_this_machine);
BENCHMARK(measure_laptop_tree);

} // namespace

int main(int argc, char** argv) {
    quelvarn::bench::RunTimes reporter;
    quelvarn::bench::run_benchmarks(argc, argv, reporter);
    auto reference = reporter.cpu_ns["read_meminfo"];
    if (reference <= 0)
        return 0;
    for (char const* name : {"measure_this_machine", "measure_laptop_tree"}) {
        auto found = reporter.cpu_ns.find(name);
        if (found != reporter.cpu_ns.end())
            std::printf("%s: %.1f us CPU, %.1fx reading /proc/meminfo alone\n", name, found->second / 1000.0,
                        found->second / reference);
    }
    return 0;
}
