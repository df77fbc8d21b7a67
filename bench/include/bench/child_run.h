#pragma once
// Programs run as children with their output thrown away, for their processor time and peak resident
// memory. Forked, not spawned: a child made by a vfork-style spawn starts its peak memory at the
// parent's whole resident size, a forked one only at the pages it copied.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bench/pairs.h>
#include <platform/subprocess.h>

namespace quelvarn::bench {

// `environment` is the child's whole environment (platform::environment_with makes one); -1 when no
// child could be made.
inline pid_t start_child(std::vector<std::string> command, std::vector<std::string> environment) {
    auto argv = platform::exec_pointers(command);
    auto envp = platform::exec_pointers(environment);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

struct ChildUsage {
    double cpu_ms = 0;
    double peak_mib = 0;
};

// Waits for the child; nothing when it did not end with status 0 (said on standard error).
inline std::optional<ChildUsage> wait_child(pid_t pid, std::string const& shown) {
    if (pid < 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status %d\n", shown.c_str(), status);
        return std::nullopt;
    }
    auto millis = [](timeval const& time) {
        return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
    };
    return ChildUsage{millis(usage.ru_utime) + millis(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A program as one side of a pair, run without a shell in `environment`; `prepare` runs untimed before
// each run, and a run that does not end with status 0 fails the row. Its figures are its wall time and
// the processor time of it and the children it waited for, from wait4: work of this process (a stand-in
// server's threads) does not count.
inline Side program_side(std::vector<std::string> command, std::vector<std::string> environment,
                         std::function<void()> prepare = {}) {
    Side side;
    side.prepare = std::move(prepare);
    side.sampled = [command = std::move(command), environment = std::move(environment)]() -> std::optional<Sample> {
        auto const began = std::chrono::steady_clock::now();
        auto usage = wait_child(start_child(command, environment), command.front());
        if (!usage)
            return std::nullopt;
        return Sample{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                      usage->cpu_ms};
    };
    return side;
}

} // namespace quelvarn::bench
