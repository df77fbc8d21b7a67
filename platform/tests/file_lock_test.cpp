/*
 * Tests FileLock: only one holder at a time, release when the holder lets go or its process dies,
 * and an Io error naming the file when the folder does not exist.
 */
#include <platform/file_lock.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

namespace quelvarn::platform {
namespace {

using quelvarn::test::TempDir;

TEST(FileLock, OneHolderAtATimeUntilItLetsGo) {
    TempDir dir;
    auto path = dir / "lock";
    std::optional<FileLock> first(FileLock::acquire(path).value());
    // try_acquire succeeds with an empty optional while another holder has the lock.
    EXPECT_FALSE(FileLock::try_acquire(path).value().has_value());
    first.reset();
    EXPECT_TRUE(FileLock::try_acquire(path).value().has_value());
}

TEST(FileLock, AHolderThatDiesReleasesIt) {
    TempDir dir;
    auto path = dir / "lock";
    // The pipe makes the parent wait until the child holds the lock before it checks.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = ::fork();
    // The child reports '+' or '-', waits until it is killed, and uses _exit so the test
    // framework's cleanup does not run in the child.
    if (child == 0) {
        auto held = FileLock::acquire(path);
        (void)!::write(ready[1], held ? "+" : "-", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, '+');
    // A lock held by another process is seen as busy here too.
    EXPECT_FALSE(FileLock::try_acquire(path).value().has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once the child is killed and reaped, the lock is free again.
    EXPECT_TRUE(FileLock::acquire(path).has_value());
}

TEST(FileLock, AFolderThatIsMissingIsAnIoFailureNamingTheFile) {
    TempDir dir;
    auto path = dir / "missing" / "lock";
    auto failed = FileLock::acquire(path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, core::ErrorKind::Io);
    // The text names the path and ends with the system's error message and errno 2.
    EXPECT_EQ(failed.error().text, "cannot lock " + path.string() + ": No such file or directory (os error 2)");
}

} // namespace
} // namespace quelvarn::platform
