#pragma once
// Keeps each benchmark's real time per iteration (in nanoseconds, by its full name) while printing the
// usual console table, so that main() can print ratios against a reference measured in the same run.

#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace quelvarn::bench {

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

} // namespace quelvarn::bench
