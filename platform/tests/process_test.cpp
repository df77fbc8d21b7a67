/*
 * Runs real child processes to test the process helpers: reading a process's start time,
 * executable and resident size; treating an exited but unreaped child as gone; collecting a
 * program's two streams with and without a time limit; replacing an inherited environment
 * variable; reopening closed standard descriptors; and remembering the executable path. Tests that
 * wait for a child's state poll with eventually under kPatience rather than sleeping a fixed time.
 */
#include <platform/current_exe.h>
#include <platform/process_facts.h>
#include <platform/subprocess.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/ids.h>
#include <test_support/eventually.h>
#include <test_support/forked_child.h>
#include <test_support/temp_dir.h>

namespace quelvarn::platform {
namespace {

using namespace std::chrono_literals;
using quelvarn::test::eventually;
using quelvarn::test::TempDir;

TEST(ProcessIdentity, ReadsStartTimeAndExecutableEvenWithParenthesesInTheName) {
    TempDir dir;
    // The Linux stat line wraps the command name in parentheses, so a name holding both ')' and
    // '(' with spaces tests that the fields after the name are still found.
    auto odd = dir / "a) b (c";
    std::filesystem::copy_file("/bin/sleep", odd);
    // Taken before the spawn, so the child's start time cannot be earlier than this, apart from
    // rounding.
    auto const before = static_cast<std::uint64_t>(core::unix_now());
    // Sleeping 30 seconds keeps the child alive while it is inspected; the Subprocess ends it when
    // it leaves scope.
    auto child = Subprocess::spawn({odd, {"30"}, {}, ChildStream::Null, ChildStream::Null});
    ASSERT_TRUE(child.has_value());
    auto identity = process_identity(static_cast<std::uint64_t>(child->pid()));
    ASSERT_TRUE(identity);
    EXPECT_LE(identity->start_time, static_cast<std::uint64_t>(core::unix_now()));
    // Started after `before`; the kernel's boot time and tick count are whole units, so a second early.
    EXPECT_GE(identity->start_time + 2, before);
    EXPECT_EQ(identity->executable, odd);
    EXPECT_GT(process_resident_bytes(static_cast<std::uint64_t>(child->pid())).value_or(0), 0u);
}

TEST(ProcessIdentity, AZombieCountsAsGone) {
    // /bin/true exits at once, and the child stays a zombie until wait reaps it.
    auto child = Subprocess::spawn({"/bin/true", {}, {}, ChildStream::Null, ChildStream::Null});
    ASSERT_TRUE(child.has_value());
    auto pid = static_cast<std::uint64_t>(child->pid());
    // Not reaped yet: once it has exited it is a zombie.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, quelvarn::test::kPatience));
    EXPECT_FALSE(kill_process(pid));
    // The /proc entry still exists, so process_alive has to judge by the process state, not by the
    // entry alone.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(child->wait().value().success());
    // PID 0 and a value far above any PID the kernel gives out must both read as no identity.
    for (std::uint64_t invalid : {0ull, 1ull << 40})
        EXPECT_FALSE(process_identity(invalid));
    EXPECT_FALSE(process_resident_bytes(0));
}

TEST(RunAndCollect, ReadsBothStreamsWhateverTheirSize) {
    // Each stream is larger than a pipe buffer, so the child blocks unless both pipes are drained
    // while it runs.
    auto ran = run_and_collect("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; exit 3"});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->error.size(), 300000u);
    EXPECT_EQ(ran->output.size(), 200000u);
    // A non-zero exit is still a completed run: the status is reported, not turned into an error.
    EXPECT_EQ(ran->status.describe(), "exit status 3");

    auto missing = run_and_collect("/nonexistent/program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(RunAndCollectWithin, AnswersInTimeOrIsEndedWithItsChildren) {
    auto ran = run_and_collect_within("/bin/sh", {"-c", "echo out; echo err >&2; exit 2"}, quelvarn::test::kPatience);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->output, "out\n");
    EXPECT_EQ(ran->error, "err\n");
    EXPECT_EQ(ran->status.describe(), "exit status 2");

    // A program that writes without end keeps only the first 4 MiB, and still ends.
    auto loud = run_and_collect_within("/bin/sh", {"-c", "head -c 5000000 /dev/zero"}, quelvarn::test::kPatience);
    ASSERT_TRUE(loud.has_value());
    EXPECT_EQ(loud->output.size(), 4u << 20);

    auto missing = run_and_collect_within("/nonexistent/program", {}, quelvarn::test::kPatience);
    ASSERT_FALSE(missing.has_value());
    // Unlike run_and_collect, the failure has a kind, which tells a program that cannot start from
    // one that timed out.
    EXPECT_EQ(missing.error().kind, RunFailure::Kind::CannotRun);
    EXPECT_EQ(missing.error().error, ENOENT);

    // The program's own child holds the pipes open too; both end when the limit passes.
    TempDir dir;
    auto const recorded = dir / "child";
    auto hung = run_and_collect_within(
        "/bin/sh", {"-c", "sleep 300 & echo $! > " + recorded.string() + "; echo started; wait"}, 1000ms);
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error().kind, RunFailure::Kind::TimedOut);
    // On a machine too busy to run the shell within the limit there is no child to look for.
    auto const child = std::atoll(quelvarn::test::read_text_file(recorded).c_str());
    if (child > 0) {
        EXPECT_TRUE(
            eventually([&] { return !process_alive(static_cast<std::uint64_t>(child)); }, quelvarn::test::kPatience));
    }
}

TEST(Subprocess, ReplacesAnInheritedVariableAndKillsTheChildAtTheEnd) {
    ::setenv("QUELVARN_SUBPROCESS_TEST", "outer", 1);
    auto child = Subprocess::spawn(
        {"/bin/sh",
         {"-c", "echo \"$QUELVARN_SUBPROCESS_TEST\"; env | grep -c QUELVARN_SUBPROCESS_TEST; sleep 30"},
         {{"QUELVARN_SUBPROCESS_TEST", "inner"}},
         ChildStream::Pipe,
         ChildStream::Null});
    ::unsetenv("QUELVARN_SUBPROCESS_TEST");
    ASSERT_TRUE(child.has_value());
    auto output = child->take_output();
    std::string text;
    char buffer[64];
    // Loops until a second newline has arrived. Before any newline, find('\n') is npos and npos +
    // 1 wraps to 0, so the outer find searches from the start.
    while (text.find("\n", text.find('\n') + 1) == std::string::npos) {
        auto got = ::read(output.get(), buffer, sizeof buffer);
        // A read of 0 or less means the pipe closed early; asserting stops the test instead of
        // looping forever.
        ASSERT_GT(got, 0);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The count of 1 shows the variable appears once in the environment, carrying the new value.
    EXPECT_EQ(text, "inner\n1\n");
    auto pid = static_cast<std::uint64_t>(child->pid());
    { auto dropped = std::move(*child); }
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// In a child whose standard descriptors in `closed` are closed: how each then answers a read (0) or a
// write (1, 2), and whether a file opened afterwards took a standard number.
std::string standard_streams_after_closing(std::vector<int> const& closed) {
    // Runs in a forked child, so closing standard descriptors cannot disturb the test process.
    return quelvarn::test::run_in_forked_child([&] {
               for (int fd : closed)
                   ::close(fd);
               ensure_standard_descriptors_open();
               std::string answer;
               for (int fd : closed) {
                   char byte = 'x';
                   errno = 0;
                   // Only a failure with EBADF counts as closed; a placeholder that accepted the
                   // byte would show as usable.
                   auto done = fd == STDIN_FILENO ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
                   answer += fmt::format("{}:{} ", fd, done < 0 && errno == EBADF ? "EBADF" : "usable");
               }
               // open takes the lowest free number, so 0, 1 or 2 here would show that a standard
               // number was left free.
               int const file = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
               answer += file > STDERR_FILENO ? "file above 2" : fmt::format("file at {}", file);
               return answer;
           })
        .output;
}

TEST(StandardDescriptors, AClosedOneStaysClosedToUseButHoldsItsNumber) {
    struct Case {
        std::vector<int> closed;
        std::string_view want;
    };
    Case const cases[] = {
        {{}, "file above 2"},
        {{1}, "1:EBADF file above 2"},
        {{0, 2}, "0:EBADF 2:EBADF file above 2"},
        {{0, 1, 2}, "0:EBADF 1:EBADF 2:EBADF file above 2"},
    };
    for (auto const& c : cases) {
        // Names the closed set in a failure, since all cases share one assertion.
        SCOPED_TRACE(::testing::PrintToString(c.closed));
        EXPECT_EQ(standard_streams_after_closing(c.closed), c.want);
    }
}

TEST(RememberedExe, TheFirstPathStays) {
    // remembered_exe takes no argument, so the path lives in state shared by the whole test
    // binary.
    remember_current_exe("/opt/quelvarn/bin/quelvarn-desktop");
    remember_current_exe("/elsewhere");
    EXPECT_EQ(remembered_exe(), std::filesystem::path("/opt/quelvarn/bin/quelvarn-desktop"));
}

} // namespace
} // namespace quelvarn::platform
