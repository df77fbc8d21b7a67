#pragma once
// A fixed set of worker threads for command bodies that block (files, the database, the network, the
// model). Any thread may submit; submit never blocks. Jobs run in submission order, several at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <core/thread.h>

namespace quelvarn::desktop {

class BlockingPool {
public:
    // `on_lost` runs instead of `work` when the pool ends before the job started, with a text saying
    // what happened; exactly one of the two runs.
    struct Job {
        std::move_only_function<void()> work;
        std::move_only_function<void(std::string description)> on_lost;
    };

    explicit BlockingPool(std::size_t thread_count);
    // Stops the pool.
    ~BlockingPool();
    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    void submit(Job job);

    // Jobs still queued, and any submitted later, are lost; waits for the running jobs and for every
    // worker to end, so none outlives what its jobs use. Called on a worker (a job that let the last
    // owner go), it waits for the others and lets that one run out.
    void stop();

    // The worker count used by the application.
    static constexpr std::size_t kDefaultThreads = 16;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::vector<core::Thread> m_workers;
};

} // namespace quelvarn::desktop
