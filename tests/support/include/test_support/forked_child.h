#pragma once
// Runs work in a forked child, for tests that must keep something out of the test process (a library
// that stays loaded) or measure a child's peak memory alone. The child writes its answer through a
// pipe and leaves with _exit: no exit handlers and no leak check run there.

#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvarn::test {

struct ForkedRun {
    std::string output; // what `work` returned; empty when the child died first
    long peak_kib = 0;  // the child's peak resident memory
};

inline ForkedRun run_in_forked_child(std::function<std::string()> const& work) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto answer = work();
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ForkedRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    rusage usage{};
    ::wait4(child, nullptr, 0, &usage);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

} // namespace quelvarn::test
