// Whole-process start-up of the roles that must not pay for the window, each paired in one run with a
// yardstick program: `--version` and `runtime status` (no server program, and the stand-in server
// program, whose probe the warm-up run keeps in the data folder) against `sqlite3 --version`, the PDF
// worker program on a one-page PDF against `pdftotext`, and `/bin/true` against `sqlite3 --version` for the
// cost of starting any process at all. The two commands of a pair run in turn, their order swapped
// every pair; a row shows the medians with [min .. max] and the median of the per-pair ratios, so a
// loaded machine shows as spread rather than as a gap. Last, the guard's resident memory while it
// watches a fake server (a `sleep`), next to that of the fake server itself.
//
// The window: the program started with no arguments, against the floor of any such window on this
// machine, startup_window_floor (a bare WebKitGTK window of the same size serving the same built page
// from memory, with a stub of the page bridge). Both run under an Xvfb server of the bench's own, as
// the end-to-end tests run the window, in a data folder a warm-up start made. "Ready" is the moment
// the page's first `app_info` call reaches the native side, which both write to standard error as
// "the interface is ready"; the bench times from starting the process to reading that line, then
// ends the process with its page processes.
//
//   startup_bench [pairs] [quelvarn-desktop]
// Defaults: 21 pairs (a third as many for the window), the program of this build tree. Targets:
// `--version` at most 3x the wall time of `sqlite3 --version` and under 15 MiB peak; `runtime status`
// at most 6x with no server program and at most 3x with one probed before (its answer cached, the
// common case); the guard under 10 MiB resident; the window ready at most 1.2x the floor.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bench/child_run.h>
#include <bench/pairs.h>
#include <bench/scratch_folder.h>
#include <bench/text_pdf.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;

struct Sample {
    double wall_ms = 0;
    double cpu_ms = 0;
    double peak_mib = 0;
};

// The environment of this run with HOME (and the data folder under it) at the bench's own folder, so
// the program's data folder is a fresh one made by the warm-up run, as a new user's would be.
std::vector<std::string> child_environment(fs::path const& home) {
    return quelvarn::platform::environment_with(
        {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / ".local" / "share").string()}});
}

std::optional<Sample> run_once(Command const& command, std::vector<std::string> const& environment) {
    auto const began = Clock::now();
    auto usage = quelvarn::bench::wait_child(quelvarn::bench::start_child(command, environment),
                                             fmt::format("{}", fmt::join(command, " ")));
    if (!usage)
        return std::nullopt;
    return Sample{std::chrono::duration<double, std::milli>(Clock::now() - began).count(), usage->cpu_ms,
                  usage->peak_mib};
}

using quelvarn::bench::shown;
using quelvarn::bench::spread;
using quelvarn::bench::Target;

struct Row {
    std::string name;
    Command measured;
    Command yardstick;
    std::string figure = {};                                // the name of its target lines
    std::optional<Target> wall_ratio_target = std::nullopt; // ours / yardstick
    std::optional<Target> peak_target = std::nullopt;       // MiB, the largest of the runs
    // The server program named by QUELVARN_LLAMA_SERVER; none leaves the variable unset.
    std::optional<std::string> server = std::nullopt;
};

std::string wall_figure(Row const& row) {
    return fmt::format("{} / {}", row.figure, fmt::join(row.yardstick, " "));
}

// A row whose runs failed: each of its targets not measured.
bool not_measured(Row const& row) {
    auto const why = row.name + ": a run failed";
    if (row.wall_ratio_target)
        quelvarn::bench::report_not_measured(wall_figure(row), *row.wall_ratio_target, why);
    if (row.peak_target)
        quelvarn::bench::report_not_measured(row.figure + ", peak MiB", *row.peak_target, why);
    return false;
}

// One warm-up of each, then `pairs` pairs whose order alternates.
bool measure(Row const& row, int pairs, std::vector<std::string> environment) {
    std::erase_if(environment, [](std::string const& entry) { return entry.starts_with("QUELVARN_LLAMA_SERVER="); });
    if (row.server)
        environment.push_back("QUELVARN_LLAMA_SERVER=" + *row.server);
    if (!run_once(row.measured, environment) || !run_once(row.yardstick, environment))
        return not_measured(row);
    std::vector<double> wall, cpu, peak, yard_wall, yard_peak, wall_ratio, cpu_ratio;
    for (int pair = 0; pair < pairs; ++pair) {
        std::optional<Sample> ours, theirs;
        if (pair % 2 == 0) {
            ours = run_once(row.measured, environment);
            theirs = run_once(row.yardstick, environment);
        } else {
            theirs = run_once(row.yardstick, environment);
            ours = run_once(row.measured, environment);
        }
        if (!ours || !theirs)
            return not_measured(row);
        wall.push_back(ours->wall_ms);
        cpu.push_back(ours->cpu_ms);
        peak.push_back(ours->peak_mib);
        yard_wall.push_back(theirs->wall_ms);
        yard_peak.push_back(theirs->peak_mib);
        wall_ratio.push_back(ours->wall_ms / theirs->wall_ms);
        if (theirs->cpu_ms > 0)
            cpu_ratio.push_back(ours->cpu_ms / theirs->cpu_ms);
    }
    fmt::print("{}\n", row.name);
    fmt::print("  wall ms    {}   yardstick {}\n", shown(spread(wall), 2), shown(spread(yard_wall), 2));
    fmt::print("  cpu ms     {}\n", shown(spread(cpu), 2));
    fmt::print("  peak MiB   {}   yardstick {}\n", shown(spread(peak), 1), shown(spread(yard_peak), 1));
    fmt::print("  ratio wall {}   cpu {}\n", shown(spread(wall_ratio), 2),
               cpu_ratio.empty() ? std::string("n/a (yardstick cpu 0)") : shown(spread(cpu_ratio), 2));
    std::fflush(stdout);
    if (row.wall_ratio_target)
        quelvarn::bench::report_figure(wall_figure(row), spread(wall_ratio).median, *row.wall_ratio_target);
    if (row.peak_target)
        quelvarn::bench::report_figure(row.figure + ", peak MiB", spread(peak).high, *row.peak_target);
    return true;
}

double resident_mib(pid_t pid) {
    auto bytes = quelvarn::platform::process_resident_bytes(static_cast<std::uint64_t>(pid));
    return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : -1;
}

constexpr char kGuardFigure[] = "backend guard, resident MiB";
constexpr Target kGuardTarget = Target::at_most(10);

bool guard_not_measured(std::string_view why) {
    quelvarn::bench::report_not_measured(kGuardFigure, kGuardTarget, why);
    return false;
}

// The guard watches a `sleep` as its server with this process as its parent; its resident memory is
// read after three of its polls. Ending the fake server must end the guard by itself.
bool measure_guard(std::string const& desktop, std::vector<std::string> const& environment) {
    pid_t server = quelvarn::bench::start_child({"sleep", "600"}, environment);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto identity = quelvarn::platform::process_identity(static_cast<std::uint64_t>(server));
    if (!identity)
        return guard_not_measured("the fake server did not start");
    pid_t guard = quelvarn::bench::start_child({desktop, "__quelvarn-backend-guard", std::to_string(::getpid()),
                                                std::to_string(server), std::to_string(identity->start_time)},
                                               environment);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    double const guard_mib = resident_mib(guard);
    double const server_mib = resident_mib(server);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    int status = 0;
    bool ended = false;
    for (int poll = 0; poll < 40 && !ended; ++poll) {
        ended = ::waitpid(guard, &status, WNOHANG) == guard;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(guard, SIGKILL);
        ::waitpid(guard, nullptr, 0);
    }
    fmt::print("guard watching a fake server\n");
    fmt::print("  resident MiB {:.1f}   the fake server (sleep) {:.1f}   (target < 10 MiB)\n", guard_mib, server_mib);
    fmt::print("  ended by itself within 2 s of its server: {}\n", ended && WIFEXITED(status) ? "yes" : "NO");
    std::fflush(stdout);
    // An unreadable size (a guard that never started, or was gone) is no figure: -1 would hold the target.
    if (guard_mib < 0)
        return guard_not_measured("the guard's resident memory could not be read");
    quelvarn::bench::report_figure(kGuardFigure, guard_mib, kGuardTarget);
    return ended;
}

// An Xvfb server of the bench's own, its output kept in `log`; its display name is empty when none could
// be started.
class VirtualDisplay {
public:
    explicit VirtualDisplay(fs::path const& log) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(output >= 0 ? output : null, 2);
            // -displayfd writes the display number there once the server listens.
            if (fds[1] == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char number[32] = {};
        pollfd ready{fds[0], POLLIN, 0};
        if (m_pid > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(fds[0], number, sizeof number - 1) > 0)
            m_name = ":" + std::string(number, std::strcspn(number, "\n"));
        ::close(fds[0]);
    }
    VirtualDisplay(VirtualDisplay const&) = delete;
    VirtualDisplay& operator=(VirtualDisplay const&) = delete;
    ~VirtualDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string const& name() const { return m_name; }
    bool running() {
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid > 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

struct WindowStart {
    double ready_ms = 0;
    double first_line_ms = 0; // the first line on standard error
};

// Starts the window program in a process group of its own, reads its standard error until the ready
// line, then ends the whole group (the page's processes too).
std::optional<WindowStart> start_window(Command const& command, std::vector<std::string> const& environment) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    auto argv = quelvarn::platform::exec_pointers(const_cast<Command&>(command));
    auto envp = quelvarn::platform::exec_pointers(const_cast<std::vector<std::string>&>(environment));
    auto const began = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(fds[1], 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    ::setpgid(pid, pid);
    std::optional<WindowStart> start;
    WindowStart seen;
    std::string pending;
    auto const deadline = began + std::chrono::seconds(60);
    while (!start && Clock::now() < deadline) {
        pollfd readable{fds[0], POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        char chunk[4096];
        auto const got = ::read(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        auto const now = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (seen.first_line_ms == 0)
            seen.first_line_ms = now;
        pending.append(chunk, static_cast<std::size_t>(got));
        if (pending.find("the interface is ready") != std::string::npos) {
            seen.ready_ms = now;
            start = seen;
        }
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    if (!start)
        fmt::print(stderr, "{} was not ready within 60 s:\n{}\n", command.front(), pending);
    return start;
}

constexpr char kWindowFigure[] = "window ready / WebKitGTK floor";
constexpr Target kWindowTarget = Target::at_most(1.2);

bool window_not_measured(std::string_view why) {
    quelvarn::bench::report_not_measured(kWindowFigure, kWindowTarget, why);
    return false;
}

// Ours against the floor, pairs in alternating order after one warm-up of each. A start that failed
// because the X server itself had ended is said, with the server's output, and made once more on a new
// server; any other failure ends the row.
bool measure_window(std::string const& desktop, int pairs, std::vector<std::string> environment,
                    fs::path const& folder) {
    auto const log = folder / "xvfb.log";
    auto display = std::make_unique<VirtualDisplay>(log);
    if (display->name().empty())
        return window_not_measured("cannot start Xvfb for the window rows (scripts/setup installs it)");
    std::erase_if(environment, [](std::string const& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
               entry.starts_with("QUELVARN_LOG=");
    });
    environment.push_back("QUELVARN_LOG=info");
    auto const display_entry = environment.size();
    environment.push_back("DISPLAY=" + display->name());
    bool restarted = false;
    auto start = [&](Command const& command) -> std::optional<WindowStart> {
        auto started = start_window(command, environment);
        if (started || restarted || display->running())
            return started;
        std::ifstream output(log);
        fmt::print("the Xvfb server ended during the window row; its output:\n{}\nstarting this window again on a new "
                   "server\n",
                   std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>()));
        restarted = true;
        display = std::make_unique<VirtualDisplay>(log);
        environment[display_entry] = "DISPLAY=" + display->name();
        return display->name().empty() ? std::nullopt : start_window(command, environment);
    };
    Command const ours = {desktop};
    Command const floor = {QUELVARN_BENCH_WINDOW_FLOOR, QUELVARN_BENCH_PAGE};
    if (!start(ours) || !start(floor))
        return window_not_measured("a window did not get ready");
    std::vector<double> ready, first_line, floor_ready, ratio;
    for (int pair = 0; pair < pairs; ++pair) {
        std::optional<WindowStart> mine, theirs;
        if (pair % 2 == 0) {
            mine = start(ours);
            theirs = start(floor);
        } else {
            theirs = start(floor);
            mine = start(ours);
        }
        if (!mine || !theirs)
            return window_not_measured("a window did not get ready");
        ready.push_back(mine->ready_ms);
        first_line.push_back(mine->first_line_ms);
        floor_ready.push_back(theirs->ready_ms);
        ratio.push_back(mine->ready_ms / theirs->ready_ms);
    }
    fmt::print("window ready: the page's first app_info, under Xvfb (target: ratio <= 1.2 of the WebKitGTK floor)\n");
    fmt::print("  ours ms    {}   first log line {}\n", shown(spread(ready), 1), shown(spread(first_line), 1));
    fmt::print("  floor ms   {}\n", shown(spread(floor_ready), 1));
    fmt::print("  ratio      {}\n", shown(spread(ratio), 2));
    std::fflush(stdout);
    quelvarn::bench::report_figure(kWindowFigure, spread(ratio).median, kWindowTarget);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int const pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    std::string const desktop = argc > 2 ? argv[2] : QUELVARN_BENCH_DESKTOP;
    auto const folder = quelvarn::bench::scratch_folder("startup");
    fs::create_directories(folder / "home");
    auto const environment = child_environment(folder / "home");
    auto const pdf = quelvarn::bench::text_pdf(folder, 1).string();
    // The worker program lies beside the private libraries, as the program finds it.
    auto const pdf_worker =
        (fs::path(desktop).parent_path() / ".." / "lib" / "quelvarn" / "quelvarn-pdf-worker").string();
    Command const sqlite = {"sqlite3", "--version"};

    Row const rows[] = {
        {"/bin/true (the floor of any process)", {"/bin/true"}, sqlite},
        {"--version (target: ratio <= 3, peak < 15 MiB)",
         {desktop, "--version"},
         sqlite,
         "--version",
         Target::at_most(3),
         Target::at_most(15)},
        {"runtime status, no server (target: ratio <= 6)",
         {desktop, "runtime", "status"},
         sqlite,
         "runtime status",
         Target::at_most(6)},
        {"runtime status, server program probed before (target: ratio <= 3)",
         {desktop, "runtime", "status"},
         sqlite,
         "runtime status, server program probed before",
         Target::at_most(3),
         std::nullopt,
         QUELVARN_BENCH_FAKE_SERVER},
        {"PDF worker program (what a PDF read starts), one page, against pdftotext",
         {pdf_worker, "__quelvarn-pdf-worker", "text", pdf},
         {"pdftotext", pdf, "-"}},
    };
    fmt::print("pairs: {} (order alternates); figures: median [min .. max]\n", pairs);
    bool all = true;
    for (auto const& row : rows)
        all = measure(row, pairs, environment) && all;
    all = measure_guard(desktop, environment) && all;
    all = measure_window(desktop, std::max(3, pairs / 3), environment, folder) && all;
    quelvarn::bench::remove_scratch_folder("startup");
    return all ? 0 : 1;
}
