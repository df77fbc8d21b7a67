#pragma once
// For benchmarks (header only; the target links Google Benchmark): the console report, keeping each run's
// real time in nanoseconds by name so that main can print ratios against a reference of the same run.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelvarn::test {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                real_ns[run.benchmark_name()] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> real_ns;
};

} // namespace quelvarn::test
