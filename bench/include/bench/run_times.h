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
            if (run.run_type != Run::RT_Iteration)
                continue;
            if (run.error_occurred)
                errors[run.benchmark_name()] = run.error_message;
            if (run.iterations == 0 || run.error_occurred)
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
    // Why a benchmark stopped, by name ("transcribe_clip/iterations:10/real_time").
    std::map<std::string, std::string> errors;

    // Why the named benchmarks have no time, for a figure that needs all of them: each one's error, or
    // that it did not run (a filter left it out). Empty when every one has its time.
    std::string why_missing(std::vector<std::string> const& names) const {
        std::string why;
        for (auto const& name : names) {
            if (real_ns.contains(name))
                continue;
            auto const error = errors.find(name);
            why += (why.empty() ? "" : "; ") + name + (error != errors.end() ? ": " + error->second : " did not run");
        }
        return why;
    }
};

// Runs the benchmarks that the command line selects (all by default), reporting through `times`.
inline void run_benchmarks(int& argc, char** argv, RunTimes& times) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
}

} // namespace quelvarn::bench
