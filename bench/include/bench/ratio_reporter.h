#pragma once
// The console report, keeping each benchmark's real time (nanoseconds per iteration) and counters by its
// full name, so main can print ratios between runs of the same process.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelvarn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            real_ns[run.benchmark_name()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            for (auto const& [name, counter] : run.counters)
                counters[run.benchmark_name() + "." + name] = counter;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> real_ns;
    std::map<std::string, double> counters;
};

} // namespace quelvarn::bench
