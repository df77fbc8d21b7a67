// Modules written to exhaust the host: each must fail fast and small. Every module runs in a child
// process so that its peak resident memory can be measured alone.

#include <plugin_host/engine.h>

#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugin_fixture.h"

using namespace quelvarn;
using namespace quelvarn::plugin_host;

namespace {

struct ChildRun {
    engine::CallStage stage;
    std::string failure;
    long peak_kib;
    std::chrono::milliseconds elapsed;
};

// Runs the module's "run" export in a forked child; the child reports its result through a pipe.
ChildRun run_in_child(std::string const& bytes, int timeout_ms) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        engine::EngineLimits limits;
        limits.call_timeout_ms = timeout_ms;
        auto result = engine::call_export(bytes, "run", "{}", limits, {});
        std::string message = std::to_string(static_cast<int>(result.stage)) + "\n" + result.failure;
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto newline = message.find('\n');
    if (newline == std::string::npos)
        return {engine::CallStage::Done, "child died: " + message, usage.ru_maxrss, elapsed};
    return {static_cast<engine::CallStage>(std::stoi(message.substr(0, newline))), message.substr(newline + 1),
            usage.ru_maxrss, elapsed};
}

} // namespace

TEST(HostileModules, FailFastAndSmall) {
    struct Case {
        std::string module;
        engine::CallStage stage;
        std::string failure; // the failure text contains this
    };
    Case const cases[] = {
        {"memory300", engine::CallStage::Instantiate, "initial memory of 300 pages is above the limit of 256 pages"},
        {"memory65536", engine::CallStage::Instantiate, "initial memory of 65536 pages"},
        {"two_memories", engine::CallStage::Instantiate, "memor"},
        {"imported_memory", engine::CallStage::Instantiate, "imported memory is not allowed: quelvarn.memory"},
        {"imported_global", engine::CallStage::Instantiate, "imported global is not allowed: quelvarn.g"},
        {"imported_table", engine::CallStage::Instantiate, "imported table is not allowed: quelvarn.t"},
        {"wasi", engine::CallStage::Instantiate, "unknown import wasi_snapshot_preview1.fd_write"},
        {"big_table", engine::CallStage::Instantiate, "a table of 100000 entries is above the limit of 65536"},
        {"looping_start", engine::CallStage::Instantiate, "timeout"},
        {"trapping_start", engine::CallStage::Instantiate, "unreachable"},
        {"many_locals", engine::CallStage::Instantiate, "parameters and locals, above the limit of 4096"},
        {"max_locals", engine::CallStage::Instantiate, ""},
        {"many_params", engine::CallStage::Instantiate, "5000 parameters and locals"},
        {"recursion", engine::CallStage::Call, "call stack exhausted"},
        {"wide_recursion", engine::CallStage::Call, "oom"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.module);
        // Only the module meant to time out gets a short limit: on a loaded machine filling the value
        // stack can take longer than that, and the time limit must not win the race to its refusal.
        auto result = run_in_child(module_bytes(c.module), c.failure == "timeout" ? 500 : 5000);
        EXPECT_EQ(result.stage, c.stage) << result.failure;
        EXPECT_NE(result.failure.find(c.failure), std::string::npos) << result.failure;
        // A refusal, not a hang: loose enough for a loaded or sanitized build.
        EXPECT_LT(result.elapsed, std::chrono::seconds(10));
        EXPECT_LT(result.peak_kib, 100 * 1024);
        std::cout << c.module << ": " << result.elapsed.count() << " ms, " << result.peak_kib / 1024 << " MiB, "
                  << result.failure << "\n";
    }
}
