/*
 * Tests the backend guard, a mode of the test host given a parent pid, a backend pid and that
 * backend's start time. The guard kills the backend once the parent is gone. The tests cover bad
 * arguments, the kill after the parent is gone, waiting while the parent lives and exiting when
 * the backend ends, leaving a process with another start time alone, and the whole chain where an
 * owner is killed and its stale record is cleaned up later.
 */
#include <llama/guard.h>

#include <csignal>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <llama/ownership.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>
#include <test_support/temp_dir.h>

#include "test_programs.h"

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;
using quelvarn::test::ScopedEnv;
using quelvarn::test::TempDir;

// Too few arguments, non-numeric, empty or negative values, and a number one past the largest
// 64-bit unsigned value each give exit code 2, the usage line on the error stream and nothing on
// the output.
TEST(BackendGuard, WrongUseGetsTheUsageLine) {
    std::vector<std::vector<std::string>> const cases = {
        {"1", "2"}, {"1x", "2", "3"}, {"", "2", "3"}, {"-1", "2", "3"}, {"1", "2", "18446744073709551616"},
    };
    for (auto const& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        std::vector<std::string> full{"__quelvarn-backend-guard"};
        full.insert(full.end(), args.begin(), args.end());
        auto ran = platform::run_and_collect(test::test_host(), full);
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->status.code_or_minus_one(), 2);
        EXPECT_EQ(ran->error, "usage: __quelvarn-backend-guard <parent pid> <backend pid> <backend start time>\n");
        EXPECT_EQ(ran->output, "");
    }
}

// The error stream is always discarded; the output is discarded unless the caller asks for a pipe.
platform::Subprocess spawn(std::filesystem::path program, std::vector<std::string> args,
                           platform::ChildStream output = platform::ChildStream::Null) {
    auto child =
        platform::Subprocess::spawn({std::move(program), std::move(args), {}, output, platform::ChildStream::Null});
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
}

// A failed try_wait counts as not exited, the same as a child still running.
bool has_exited(platform::Subprocess& child) {
    return child.try_wait().value_or(std::nullopt).has_value();
}

TEST(BackendGuard, KillsTheServerOnceTheParentIsGone) {
    // A pid that belonged to a process that has been reaped: nobody holds it now.
    auto gone = spawn("/bin/true", {});
    auto gone_pid = gone.pid();
    ASSERT_TRUE(gone.wait().has_value());

    auto server = spawn("/bin/sleep", {"30"});
    auto start = platform::process_identity(server.pid())->start_time;
    // The "+" prefix on the backend pid and a fifth "extra" argument are accepted, unlike the
    // usage cases. The guard kills the server and then exits 0.
    auto guard = spawn(test::test_host(), {"__quelvarn-backend-guard", std::to_string(gone_pid),
                                           "+" + std::to_string(server.pid()), std::to_string(start), "extra"});
    EXPECT_TRUE(test::eventually([&] { return has_exited(server); }, test::kPatience));
    EXPECT_TRUE(test::eventually([&] { return has_exited(guard); }, test::kPatience));
    EXPECT_EQ(guard.wait()->code_or_minus_one(), 0);
}

TEST(BackendGuard, LeavesTheServerWhileTheParentLivesAndEndsWithIt) {
    auto server = spawn("/bin/sleep", {"30"});
    auto start = platform::process_identity(server.pid())->start_time;
    auto guard = spawn(test::test_host(), {"__quelvarn-backend-guard", std::to_string(::getpid()),
                                           std::to_string(server.pid()), std::to_string(start)});
    // For 1.2 s, with this test process as a live parent, the guard leaves the server running.
    // Killing the server then makes the guard exit 0 by itself.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(has_exited(server));
    EXPECT_FALSE(has_exited(guard));
    server.kill_and_reap();
    EXPECT_TRUE(test::eventually([&] { return has_exited(guard); }, test::kPatience));
    EXPECT_EQ(guard.wait()->code_or_minus_one(), 0);
}

TEST(BackendGuard, AServerWithAnotherStartTimeIsNotTouched) {
    auto server = spawn("/bin/sleep", {"30"});
    auto start = platform::process_identity(server.pid())->start_time;
    // The start time is off by one, so the guard must not treat the pid as its backend. It exits
    // while the server keeps running.
    auto guard = spawn(test::test_host(), {"__quelvarn-backend-guard", "999999999", std::to_string(server.pid()),
                                           std::to_string(start + 1)});
    EXPECT_TRUE(test::eventually([&] { return has_exited(guard); }, test::kPatience));
    EXPECT_FALSE(has_exited(server));
}

// The whole chain: an owner process starts a server with its guard and dies by SIGKILL.
TEST(BackendGuard, StopsTheServerWhenItsOwnerIsKilled) {
    ScopedEnv script("QUELVARN_FAKE_LLAMA_SCRIPT", nullptr);
    TempDir data;
    auto owner = spawn(test::test_host(),
                       {"own", (data / "backends").string(), test::fake_server().string(), (data / "m.gguf").string()},
                       platform::ChildStream::Pipe);
    auto output = owner.take_output();
    std::string line;
    char byte;
    // Reads the owner's output one byte at a time up to the first newline; that line carries the
    // server's pid.
    while (line.find('\n') == std::string::npos && ::read(output.get(), &byte, 1) == 1)
        line.push_back(byte);
    std::uint32_t server_pid = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%u", &server_pid), 1) << line;
    ASSERT_TRUE(platform::process_alive(server_pid));
    auto record_files = [&] {
        std::vector<std::filesystem::path> files;
        for (auto const& entry : std::filesystem::directory_iterator(data / "backends"))
            files.push_back(entry.path());
        return files;
    };
    // The owner has written one record file under backends, and its first record names that server
    // pid.
    ASSERT_EQ(record_files().size(), 1u);
    EXPECT_EQ(read_backend_records(record_files()[0])[0].pid, server_pid);

    // SIGKILL leaves the owner no chance to clean up, so the server can only be stopped by its
    // guard.
    owner.signal(SIGKILL);
    ASSERT_TRUE(owner.wait().has_value());
    EXPECT_TRUE(test::eventually([&] { return !platform::process_alive(server_pid); }, test::kPatience));

    // The dead owner's file is left for the next start, which removes it.
    ASSERT_EQ(record_files().size(), 1u);
    stop_stale_backends(data.path());
    remember_backend_paths(std::nullopt, std::nullopt);
    EXPECT_TRUE(record_files().empty());
}

} // namespace
} // namespace quelvarn::llama
