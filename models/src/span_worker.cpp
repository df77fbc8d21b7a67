/*
 * Passes one span at a time from the caller to a worker thread through m_pending and m_busy under
 * m_mutex. One condition variable signals in both directions. run exits only when stopping with no
 * span pending, so a begun span is finished before the destructor's join.
 */
#include "span_worker.h"

namespace quelvarn::models {

SpanWorker::SpanWorker(std::string thread_name, Work work)
    : m_work(std::move(work)) {
    // If spawning fails, m_thread stays unjoinable and begin does the work inline.
    if (auto thread = core::spawn_named(std::move(thread_name), [this] { run(); }))
        m_thread = std::move(*thread);
}

SpanWorker::~SpanWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void SpanWorker::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || m_busy; });
        if (!m_busy)
            return; // stopping with nothing left to do
        // The span is copied so the lock is not held during the work.
        auto bytes = m_pending;
        lock.unlock();
        m_work(bytes);
        lock.lock();
        m_busy = false;
        // Wakes both wait() and run(), which share this condition variable.
        m_changed.notify_all();
    }
}

void SpanWorker::begin(std::span<unsigned char const> bytes) {
    if (!m_thread.joinable()) {
        m_work(bytes);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_pending = bytes;
        m_busy = true;
    }
    m_changed.notify_all();
}

void SpanWorker::wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_busy; });
}

} // namespace quelvarn::models
