#pragma once
// Runs work in forked children, for tests that must keep something out of the test process (a library
// that stays loaded), measure a child's peak memory alone, or race several processes on shared files.
// A child writes its answer through a pipe and leaves with _exit: no exit handlers and no leak check
// run there.

#include <functional>
#include <string>
#include <vector>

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

// Runs `work(index)` in `count` processes that start at the same moment; their answers in index order,
// "the child died" for one that gave none.
inline std::vector<std::string> run_together(int count, std::function<std::string(int index)> const& work) {
    struct Child {
        pid_t pid = -1;
        int answer = -1;
    };
    int start_fds[2];
    if (::pipe2(start_fds, O_CLOEXEC) != 0)
        return {};
    std::vector<Child> children;
    for (int index = 0; index < count; ++index) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            break;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            ::close(start_fds[1]);
            char ignored;
            (void)!::read(start_fds[0], &ignored, 1); // returns at end of file: every child starts together
            auto answer = work(index);
            (void)!::write(pipe_fds[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        children.push_back({pid, pipe_fds[0]});
    }
    ::close(start_fds[0]);
    ::close(start_fds[1]);
    std::vector<std::string> answers;
    for (auto const& child : children) {
        std::string answer;
        char buffer[512];
        for (ssize_t got; (got = ::read(child.answer, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
        ::close(child.answer);
        ::waitpid(child.pid, nullptr, 0);
        answers.push_back(answer.empty() ? "the child died" : answer);
    }
    return answers;
}

} // namespace quelvarn::test
