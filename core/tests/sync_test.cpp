/*
 * Covers the poisonable mutex, named thread spawning and joining, thread groups, UUID and hex
 * helpers, and the secure random source.
 */
#include <core/ids.h>
#include <core/poisonable_mutex.h>
#include <core/thread.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace quelvarn::core;

TEST(PoisonableMutex, AHolderEndingByAnExceptionBreaksIt) {
    PoisonableMutex<int> mutex(1);
    // with_lock hands the callback the guarded value and returns what the callback returns.
    EXPECT_EQ(mutex.with_lock([](int& value) { return ++value; }), 2);
    // The exception passes out of with_lock and marks the mutex poisoned.
    EXPECT_THROW(mutex.with_lock([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_TRUE(mutex.is_poisoned());
    EXPECT_FALSE(mutex.lock().has_value());
    // lock() now refuses, but the value is still reachable and keeps the increment made before the
    // throw.
    EXPECT_EQ(*mutex.lock_ignoring_poison(), 2);
}

TEST(Threads, OsNameIsCutTo15BytesButTheFullNameIsKept) {
    // The name given to the system is cut to its first 15 bytes, while current_thread_name inside
    // the thread reports all 24.
    EXPECT_EQ(os_thread_name("quelvarn-download-reader"), "quelvarn-downlo");
    std::string seen;
    auto thread = spawn_named("quelvarn-download-reader", [&] { seen = current_thread_name(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(seen, "quelvarn-download-reader");
}

TEST(Threads, AnUnnamedThreadKeepsNoNameAndIsJoinedByItsOwner) {
    std::atomic<bool> ran = false;
    std::string seen = "unset";
    {
        // The body sleeps 50 ms, so `ran` being true right after the scope shows that destroying
        // the handle waited for the thread.
        auto thread = spawn_named("", [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen = current_thread_name();
            ran = true;
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(ran);
    // An empty name gives an empty current name, replacing "unset".
    EXPECT_EQ(seen, "");
}

TEST(Threads, AGroupJoinsEndedThreadsOnStartAndTheRestAtItsEnd) {
    std::atomic<int> finished = 0;
    std::atomic<bool> release = false;
    {
        // One body ends at once, one waits for `release`, and one throws. `release` is set before
        // the group ends, so the group's end must join the waiting one, and finished is 2 because
        // the throwing body never increments.
        ThreadGroup group;
        ASSERT_TRUE(group.start("quelvarn-test", [&] { ++finished; }).has_value());
        ASSERT_TRUE(group
                        .start("quelvarn-test",
                               [&] {
                                   while (!release)
                                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                   ++finished;
                               })
                        .has_value());
        // A body that throws still counts as ended.
        ASSERT_TRUE(group.start("quelvarn-test", [] { throw std::runtime_error("boom"); }).has_value());
        release = true;
    }
    EXPECT_EQ(finished, 2);
}

TEST(Ids, UuidV4AndHex) {
    // Lower-case hex in 8-4-4-4-12 form, with version nibble 4 and variant nibble 8, 9, a or b.
    std::regex const form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    auto first = uuid_v4();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(first, uuid_v4());
    EXPECT_EQ(hex_padded(0xabc, 16), "0000000000000abc");
    EXPECT_GT(unix_now(), 1700000000);
}

// Sizes past the kernel's one-call limit for an uninterrupted read are filled too.
TEST(Ids, SecureRandomBytesFillsEveryByte) {
    // Zero, 32 bytes and 1 MiB. Two draws of the same nonzero size must differ.
    for (std::size_t count : {std::size_t{0}, std::size_t{32}, std::size_t{1} << 20}) {
        auto first = secure_random_bytes(count);
        auto second = secure_random_bytes(count);
        ASSERT_TRUE(first.has_value() && second.has_value());
        EXPECT_EQ(first->size(), count);
        if (count > 0) {
            EXPECT_NE(*first, *second);
        }
        if (count >= 1024) { // a tail left zero would show as a run of zeros at the end
            EXPECT_NE(std::vector<std::uint8_t>(first->end() - 64, first->end()), std::vector<std::uint8_t>(64, 0));
        }
    }
}

TEST(PoisonableMutex, TryLockNeverWaits) {
    PoisonableMutex<int> mutex;
    // The guard from the first try_lock stays alive through the join, so the other thread finds
    // the mutex held and must get Busy at once rather than wait.
    auto [first, guard] = mutex.try_lock();
    EXPECT_EQ(first, PoisonableMutex<int>::Attempt::Acquired);
    std::thread([&] { EXPECT_EQ(mutex.try_lock().first, PoisonableMutex<int>::Attempt::Busy); }).join();
}
