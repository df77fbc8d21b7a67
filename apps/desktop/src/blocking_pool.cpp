#include <desktop/blocking_pool.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <core/log.h>
#include <core/thread.h>

#include "log_targets.h"

namespace quelvarn::desktop {

// Workers hold the shared part, so a job that outlives the pool object (or destroys it) stays valid.
struct BlockingPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stopping = false;
    std::size_t workers = 0;

    void work_loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping)
                    return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            // Jobs catch their own failures; this only keeps a stray exception from ending the worker.
            try {
                job.work();
            } catch (...) {
                core::log_error(kCommandsLog, "a pool job let an exception escape");
            }
        }
    }
};

BlockingPool::BlockingPool(std::size_t thread_count)
    : m_shared(std::make_shared<Shared>()) {
    for (std::size_t index = 0; index < thread_count; ++index) {
        auto thread = core::spawn_named("quelvarn-blocking", [shared = m_shared] { shared->work_loop(); });
        if (thread) {
            m_workers.push_back(std::move(*thread));
            std::lock_guard lock(m_shared->mutex);
            ++m_shared->workers;
        } else
            core::log_warn(kCommandsLog, "could not start a blocking-pool thread",
                           {{"error", thread.error().display()}});
    }
}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::stop() {
    std::deque<Job> lost;
    std::vector<core::Thread> workers;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        lost.swap(m_shared->queue);
        workers.swap(m_workers);
    }
    m_shared->wake.notify_all();
    for (auto& job : lost)
        job.on_lost("the task was cancelled before it ran");
    // A worker left running would end during the process's exit, after the libraries it used (the
    // crypto library's per-thread state among them) have been cleaned up.
    workers.clear();
}

void BlockingPool::submit(Job job) {
    bool queued = false;
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->stopping && m_shared->workers > 0) {
            m_shared->queue.push_back(std::move(job));
            queued = true;
        }
    }
    if (queued)
        m_shared->wake.notify_one();
    else
        job.on_lost("the task was cancelled before it ran");
}

} // namespace quelvarn::desktop
