// The threads that run chat work: kept waiting between answers, let go and joined at the end.
#include "answer_threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <test_support/eventually.h>

namespace quelvarn::llama {
namespace {

using namespace std::chrono_literals;

// Runs one piece of work through `threads` and waits for it; the system's id of the thread that ran it (never
// given to a thread that starts soon after, unlike std::thread::id).
pid_t run_and_wait(AnswerThreads& threads) {
    std::promise<pid_t> ran;
    auto ended = ran.get_future();
    EXPECT_TRUE(threads.run([&ran] { ran.set_value(::gettid()); }).has_value());
    EXPECT_EQ(ended.wait_for(quelvarn::test::kPatience), std::future_status::ready);
    return ended.get();
}

TEST(AnswerThreads, WorkAfterWorkRunsOnTheThreadsKeptWaiting) {
    AnswerThreads threads;
    std::set<pid_t> ran_on;
    for (int index = 0; index < 20; ++index) {
        ran_on.insert(run_and_wait(threads));
        // The thread that ran it waits again beside the one made after the hand-over (a busy machine
        // may be slow to let it return; work meanwhile would rightly start a thread of its own).
        EXPECT_TRUE(
            quelvarn::test::eventually([&] { return threads.waiting_threads() == 2; }, quelvarn::test::kPatience));
    }
    EXPECT_LE(ran_on.size(), AnswerThreads::kThreadsKept);
    EXPECT_EQ(ran_on.count(::gettid()), 0u);
}

TEST(AnswerThreads, JoiningWaitsForRunningWorkAndLetsTheWaitingThreadsGo) {
    AnswerThreads threads;
    std::atomic<bool> ended = false;
    std::promise<void> started;
    ASSERT_TRUE(threads
                    .run([&] {
                        started.set_value();
                        std::this_thread::sleep_for(50ms);
                        ended = true;
                    })
                    .has_value());
    started.get_future().wait();
    threads.join_all();
    EXPECT_TRUE(ended);
    // Work after the join still runs, each on a thread of its own that the owner joins.
    EXPECT_NE(run_and_wait(threads), run_and_wait(threads));
}

} // namespace
} // namespace quelvarn::llama
