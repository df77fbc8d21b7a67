#pragma once
// A console reporter that also keeps each benchmark's time per iteration, so that a benchmark's main
// can print ratios against a reference measured in the same run (and the counters it set).

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelvarn::bench {

class RunTimes : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)
                continue;
            auto const seconds_per_unit = 1.0 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            real_ns[run.benchmark_name()] = run.GetAdjustedRealTime() * seconds_per_unit * 1e9;
            cpu_ns[run.benchmark_name()] = run.GetAdjustedCPUTime() * seconds_per_unit * 1e9;
            for (auto const& [name, counter] : run.counters)
                counters[run.benchmark_name() + "." + name] = counter;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // By benchmark name ("read_facts/32000/real_time"); absent when the run failed.
    std::map<std::string, double> real_ns;
    std::map<std::string, double> cpu_ns;
    // "<benchmark name>.<counter name>"
    std::map<std::string, double> counters;
};

// Runs the benchmarks that the command line selects (all by default), reporting through `times`.
inline void run_benchmarks(int& argc, char** argv, RunTimes& times) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
}

} // namespace quelvarn::bench
