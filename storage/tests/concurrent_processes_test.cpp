// Several processes on one database file: starts racing on a new file, and starts and writes beside a
// process that never stops writing. Each must succeed; SQLite's locks and the busy timeout order them.

#include <storage/agent_grants.h>
#include <storage/conversations.h>
#include <storage/database.h>
#include <storage/messages.h>
#include <storage/settings.h>
#include <storage/statement.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <core/ids.h>
#include <test_support/forked_child.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::storage;

namespace {

std::string outcome(core::Status const& status) {
    return status ? "ok" : status.error().display();
}

// What a start does with the database: open and migrate, read the settings and store them back.
core::Status start_on(std::filesystem::path const& path) {
    auto database = TRY(open_shared_database(path));
    auto settings = TRY(load_settings(*database));
    return store_settings(*database, settings);
}

} // namespace

TEST(ConcurrentProcesses, SixFirstStartsOnANewFileAllSucceed) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        test::TempDir folder;
        auto path = folder / "data/quelvarn.db";
        auto answers = test::run_together(6, [&](int) { return outcome(start_on(path)); });
        EXPECT_EQ(answers, std::vector<std::string>(6, "ok"));
        auto database = open_shared_database(path);
        ASSERT_TRUE(is_ok(database));
        auto locked = lock_database(**database);
        ASSERT_TRUE(is_ok(locked));
        auto version = query_first_row(*locked, "PRAGMA user_version");
        ASSERT_TRUE(is_ok(version));
        EXPECT_EQ(std::get<std::int64_t>((**version)[0]), CURRENT_SCHEMA_VERSION);
    }
}

// A writer that reads before it writes inside a deferred transaction cannot be retried by SQLite's busy
// handler; every transaction that writes takes the write lock first, so the 5 s busy timeout applies.
TEST(ConcurrentProcesses, StartsAndWritesBesideAWriterThatNeverStopsAllSucceed) {
    test::TempDir folder;
    auto path = folder / "quelvarn.db";
    auto opened = open_shared_database(path);
    ASSERT_TRUE(is_ok(opened));
    auto& database = **opened;
    auto busy = insert_conversation(database, "busy");
    auto ours = insert_conversation(database, "ours");
    ASSERT_TRUE(is_ok(busy));
    ASSERT_TRUE(is_ok(ours));

    // The writer appends until it is killed and reports each committed append with one byte. It pauses
    // between appends as a program does: a writer that takes the lock again the moment it let go would
    // starve SQLite's busy handler, which waits by sleeping.
    int report_fds[2];
    ASSERT_EQ(::pipe2(report_fds, O_CLOEXEC), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        ::close(report_fds[0]);
        auto own = open_shared_database(path);
        if (!own)
            ::_exit(3);
        for (;;) {
            if (!append_message(**own, busy->id, Role::User, "busy writer"))
                ::_exit(4);
            if (::write(report_fds[1], "+", 1) != 1)
                ::_exit(5);
            ::usleep(10'000);
        }
    }
    ::close(report_fds[1]);
    auto wait_for_appends = [&](int count) {
        char buffer[64];
        for (int seen = 0; seen < count;) {
            auto got = ::read(report_fds[0], buffer, std::min<std::size_t>(sizeof buffer, count - seen));
            ASSERT_GT(got, 0) << "the writer stopped";
            seen += static_cast<int>(got);
        }
    };
    wait_for_appends(5);

    std::vector<NewMessage> const imported = {{Role::User, "question"}, {Role::Assistant, "answer"}};
    std::vector<std::string> failures;
    for (int round = 0; round < 120; ++round) {
        auto step = [&]() -> core::Status {
            TRY_VOID(start_on(path));
            TRY(append_message(database, ours->id, Role::User, fmt::format("message {}", round)));
            TRY_VOID(upsert_agent_grant(
                database, {core::uuid_v4(), fmt::format("/folder/{}", round % 7), "folder", true, 1, false}));
            TRY(insert_conversation_with_messages(database, "imported", std::nullopt, imported));
            return {};
        }();
        if (!step)
            failures.push_back(step.error().display());
        wait_for_appends(1); // the writer is still writing
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(report_fds[0]);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    auto messages = load_messages(database, ours->id);
    ASSERT_TRUE(is_ok(messages));
    EXPECT_EQ(messages->size(), 120u);
}
