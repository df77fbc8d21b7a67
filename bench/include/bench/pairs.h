#pragma once
// Our side and a reference side measured in turn, their order swapped every pair, so that a loaded
// machine shows as spread rather than as a gap: figures are medians with [min .. max], and a row's
// ratio is the median of the per-pair ratios. Processor time (this process plus the children it
// waited for) is reported beside wall time, since load disturbs it less.
//
// Every benchmark states each target it checks through report_figure, or report_not_measured when it
// could not measure it; scripts/bench collects those lines into one table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

namespace quelvarn::bench {

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread spread(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

inline std::string shown(Spread const& figure, int digits) {
    char text[128];
    std::snprintf(text, sizeof text, "%.*f [%.*f .. %.*f]", digits, figure.median, digits, figure.low, digits,
                  figure.high);
    return text;
}

// This process and the children it waited for.
inline double cpu_ms_so_far() {
    timespec own{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto ms = [](timeval const& time) {
        return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return static_cast<double>(own.tv_sec) * 1e3 + static_cast<double>(own.tv_nsec) / 1e6 + ms(children.ru_utime) +
           ms(children.ru_stime);
}

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// One side of a row: `prepare` runs untimed before each `measured`, which answers whether it worked.
// A side that times itself (a child process measured by wait4, so that threads of this process such as
// a stand-in server do not count) gives `sampled` in place of `measured`.
struct Side {
    std::function<void()> prepare;
    std::function<bool()> measured;
    std::function<std::optional<Sample>()> sampled = {};
};

inline std::optional<Sample> time_side(Side const& side) {
    if (side.prepare)
        side.prepare();
    if (side.sampled)
        return side.sampled();
    auto const cpu_began = cpu_ms_so_far();
    auto const began = std::chrono::steady_clock::now();
    if (!side.measured())
        return std::nullopt;
    return Sample{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                  cpu_ms_so_far() - cpu_began};
}

enum class RatioKind {
    Time,  // ours / theirs: lower is better
    Speed, // theirs / ours: higher is better
};

struct PairFigures {
    std::vector<double> ours_ms, theirs_ms, ratios, ours_cpu, theirs_cpu, cpu_ratios;
    int processors_a_pair = 0; // 0: wherever the scheduler put them
};

// Where the two sides of a pair run. A virtual processor of this machine can run at half speed for
// minutes while its host is busy, so two sides that ran on different processors compare the
// processors as much as the programs, and a side that runs in this long-lived process stays wherever
// it landed. `SameProcessor` runs both sides of a pair on one processor (this thread and the children
// it starts), another one each pair: for rows whose sides each use one processor at a time.
// `SameTwoProcessors` gives both sides of a pair the same two, other two each pair: for rows where a
// side keeps two busy at once (a copy beside its digest).
enum class Placement { Free, SameProcessor, SameTwoProcessors };

inline int processors_a_pair(Placement placement) {
    return placement == Placement::SameProcessor ? 1 : placement == Placement::SameTwoProcessors ? 2 : 0;
}

inline cpu_set_t processor_set(std::vector<int> const& processors) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int processor : processors)
        CPU_SET(processor, &set);
    return set;
}

// The `width` processors of `processors` for pair number `pair`: the next ones each pair, round the list.
inline std::vector<int> processors_for_pair(std::vector<int> const& processors, int pair, std::size_t width) {
    std::vector<int> chosen;
    for (std::size_t k = 0; k < width && !processors.empty(); ++k)
        chosen.push_back(processors[(static_cast<std::size_t>(pair) * width + k) % processors.size()]);
    return chosen;
}

// Holds this thread (and the children it starts from now on) on the given processors until it goes.
class ProcessorPin {
public:
    explicit ProcessorPin(std::vector<int> const& processors) {
        if (::sched_getaffinity(0, sizeof m_before, &m_before) != 0)
            return;
        auto const chosen = processor_set(processors);
        m_pinned = ::sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    }
    ~ProcessorPin() {
        if (m_pinned)
            ::sched_setaffinity(0, sizeof m_before, &m_before);
    }
    ProcessorPin(ProcessorPin const&) = delete;
    ProcessorPin& operator=(ProcessorPin const&) = delete;

private:
    cpu_set_t m_before{};
    bool m_pinned = false;
};

// Holds every thread of another process (and the threads it starts from now on) on the given processors;
// false when a thread could not be moved.
inline bool pin_process(pid_t pid, std::vector<int> const& processors) {
    auto const chosen = processor_set(processors);
    std::error_code error;
    bool all = true;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        all = ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof chosen, &chosen) == 0 && all;
    return all && !error;
}

// The processors this thread may run on.
inline std::vector<int> usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int processor = 0; processor < CPU_SETSIZE; ++processor)
            if (CPU_ISSET(processor, &set))
                processors.push_back(processor);
    return processors;
}

// One warm-up of each side, then `pairs` pairs whose order alternates; nothing when a run failed.
inline std::optional<PairFigures> run_pairs(Side const& ours, Side const& theirs, int pairs, RatioKind kind,
                                            Placement placement = Placement::Free) {
    if (!time_side(ours) || !time_side(theirs))
        return std::nullopt;
    auto ratio = [kind](double mine, double reference) {
        return kind == RatioKind::Speed ? reference / mine : mine / reference;
    };
    auto const width = static_cast<std::size_t>(processors_a_pair(placement));
    auto const processors = width > 0 ? usable_processors() : std::vector<int>{};
    PairFigures figures;
    figures.processors_a_pair = processors.size() >= width ? static_cast<int>(width) : 0;
    for (int pair = 0; pair < pairs; ++pair) {
        std::optional<ProcessorPin> pin;
        if (figures.processors_a_pair > 0)
            pin.emplace(processors_for_pair(processors, pair, width));
        std::optional<Sample> mine, reference;
        if (pair % 2 == 0) {
            mine = time_side(ours);
            reference = time_side(theirs);
        } else {
            reference = time_side(theirs);
            mine = time_side(ours);
        }
        if (!mine || !reference)
            return std::nullopt;
        figures.ours_ms.push_back(mine->wall_ms);
        figures.theirs_ms.push_back(reference->wall_ms);
        figures.ratios.push_back(ratio(mine->wall_ms, reference->wall_ms));
        figures.ours_cpu.push_back(mine->cpu_ms);
        figures.theirs_cpu.push_back(reference->cpu_ms);
        if (mine->cpu_ms > 0 && reference->cpu_ms > 0)
            figures.cpu_ratios.push_back(ratio(mine->cpu_ms, reference->cpu_ms));
    }
    return figures;
}

struct Target {
    enum class Bound { AtMost, AtLeast };
    Bound bound;
    double limit;

    static constexpr Target at_most(double limit) { return {Bound::AtMost, limit}; }
    static constexpr Target at_least(double limit) { return {Bound::AtLeast, limit}; }
    bool holds(double value) const { return bound == Bound::AtMost ? value <= limit : value >= limit; }
    std::string text() const {
        char text[64];
        std::snprintf(text, sizeof text, "%s %g", bound == Bound::AtMost ? "<=" : ">=", limit);
        return text;
    }
};

// The line scripts/bench reads: "figure: NAME = VALUE (target OP LIMIT) ok|MISSED". Most figures are
// ratios; a few are amounts (a peak in MiB), which their names say.
inline void report_figure(std::string_view name, double value, Target target) {
    std::printf("figure: %.*s = %.3f (target %s) %s\n", static_cast<int>(name.size()), name.data(), value,
                target.text().c_str(), target.holds(value) ? "ok" : "MISSED");
    std::fflush(stdout);
}

// The line of a target that this run could not measure (a program missing, a run that failed), after
// a line that says why: "figure: NAME = - (target OP LIMIT) not measured". scripts/bench shows it as
// such and fails, since a target nobody measured has not been shown to hold.
inline void report_not_measured(std::string_view name, Target target, std::string_view why) {
    std::printf("%.*s: not measured: %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(why.size()),
                why.data());
    std::printf("figure: %.*s = - (target %s) not measured\n", static_cast<int>(name.size()), name.data(),
                target.text().c_str());
    std::fflush(stdout);
}

// The row's figures, then its ratio line under `name`.
inline void print_pairs(std::string_view title, std::string_view name, PairFigures const& figures, RatioKind kind,
                        Target target) {
    char const* placed = figures.processors_a_pair == 1   ? ", each on one processor"
                         : figures.processors_a_pair == 2 ? ", each on the same two processors"
                                                          : "";
    std::printf("%.*s (%zu pairs, order alternating%s; median [min .. max])\n", static_cast<int>(title.size()),
                title.data(), figures.ratios.size(), placed);
    std::printf("  ours ms      %s\n", shown(spread(figures.ours_ms), 2).c_str());
    std::printf("  theirs ms    %s\n", shown(spread(figures.theirs_ms), 2).c_str());
    std::printf("  ours cpu ms  %s\n", shown(spread(figures.ours_cpu), 2).c_str());
    std::printf("  theirs cpu   %s\n", shown(spread(figures.theirs_cpu), 2).c_str());
    char const* label = kind == RatioKind::Speed ? "speed ratio" : "time ratio";
    std::printf("  %-12s %s\n", label, shown(spread(figures.ratios), 2).c_str());
    if (!figures.cpu_ratios.empty())
        std::printf("  cpu ratio    %s\n", shown(spread(figures.cpu_ratios), 2).c_str());
    report_figure(name, spread(figures.ratios).median, target);
}

// run_pairs and print_pairs as one row; false, with the row not measured, when a run failed.
inline bool compare_in_pairs(std::string_view title, std::string_view name, Side const& ours, Side const& theirs,
                             int pairs, RatioKind kind, Target target, Placement placement = Placement::Free) {
    auto figures = run_pairs(ours, theirs, pairs, kind, placement);
    if (!figures) {
        report_not_measured(name, target, std::string(title) + ": a run failed");
        return false;
    }
    print_pairs(title, name, *figures, kind, target);
    return true;
}

// A command run through the shell as a side; `prepare` runs untimed before each run.
inline Side shell_side(std::string command, std::function<void()> prepare = {}) {
    return {std::move(prepare), [command = std::move(command)] { return std::system(command.c_str()) == 0; }};
}

} // namespace quelvarn::bench
