// A writer killed at an arbitrary moment must leave each message whole or absent.

#include <storage/conversations.h>
#include <storage/messages.h>
#include <storage/statement.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

// Near the length limit, so that each append writes many pages and a kill often lands inside one.
std::string expected_content(int round, int index) {
    auto head = fmt::format("round {} message {} ", round, index);
    auto block = fmt::format("<{}:{}>", round, index);
    std::string content = head;
    while (content.size() + block.size() < 30000)
        content += block;
    return content + "end";
}

// The child: appends until it is killed, writing one byte to `report` after each committed append.
[[noreturn]] void append_until_killed(std::filesystem::path const& path, std::string const& conversation_id, int round,
                                      int report) {
    auto database = open_shared_database(path);
    if (!database)
        _exit(3);
    for (int index = 0;; ++index) {
        if (!append_message(**database, conversation_id, Role::Assistant, expected_content(round, index)))
            _exit(4);
        if (write(report, "+", 1) != 1)
            _exit(5);
    }
}

// Reads the bytes the child has written so far; blocks until at least `at_least` have come.
int read_reports(int fd, int at_least) {
    int count = 0;
    char buffer[256];
    while (count < at_least) {
        auto got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        count += static_cast<int>(got);
    }
    return count;
}

int drain_reports(int fd) {
    int count = 0;
    char buffer[256];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        count += static_cast<int>(got);
    return count;
}

} // namespace

TEST(CrashSafety, AKilledAppendLeavesTheWholeMessageOrNone) {
    test::TempDir folder;
    auto path = folder / "quelvarn.db";
    std::string conversation_id;
    {
        auto database = open_shared_database(path);
        ASSERT_TRUE(is_ok(database));
        auto conversation = insert_conversation(**database, "Crash");
        ASSERT_TRUE(is_ok(conversation));
        conversation_id = conversation->id;
    }

    int stored_before = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        core::UniqueFd reader(fds[0]);
        core::UniqueFd writer(fds[1]);
        // No connection is open in this process while the child runs: each process has its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            reader.reset();
            append_until_killed(path, conversation_id, round, writer.get());
        }
        writer.reset();

        int reported = read_reports(reader.get(), 2);
        ASSERT_GE(reported, 2) << "the child stopped before appending";
        // Vary the moment of the kill within an append.
        usleep(static_cast<useconds_t>(700 * round + 150));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << WEXITSTATUS(status);
        reported += drain_reports(reader.get());

        auto database = open_shared_database(path);
        ASSERT_TRUE(is_ok(database));
        {
            auto locked = lock_database(**database);
            ASSERT_TRUE(is_ok(locked));
            auto check = query_first_row(*locked, "PRAGMA integrity_check");
            ASSERT_TRUE(is_ok(check));
            EXPECT_EQ(std::get<std::string>((**check)[0]), "ok");
            // The append and the conversation's change time commit together.
            auto times = query_first_row(*locked, "SELECT (SELECT updated_at FROM conversations), "
                                                  "(SELECT max(created_at) FROM messages)");
            EXPECT_EQ((**times)[0], (**times)[1]);
        }
        auto messages = load_messages(**database, conversation_id);
        ASSERT_TRUE(is_ok(messages));
        int stored_now = static_cast<int>(messages->size()) - stored_before;
        // The child may have committed one more than it managed to report.
        EXPECT_GE(stored_now, reported);
        EXPECT_LE(stored_now, reported + 1);
        for (int index = 0; index < stored_now; ++index)
            ASSERT_EQ((*messages)[static_cast<std::size_t>(stored_before + index)].content,
                      expected_content(round, index));
        stored_before = static_cast<int>(messages->size());
    }
}
