#pragma once
// Work on one buffer at a time on a thread of its own, so that the caller can do other work with the
// same, unchanged buffer meanwhile (a copy hashes a buffer on one thread and writes it on another while
// it reads the next). One caller thread: begin, other work, wait, repeat. When the thread cannot be
// started, begin does the work on the caller's thread. The destructor waits for work in progress and
// joins the thread.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include <core/thread.h>

namespace quelvarn::models {

class SpanWorker {
public:
    using Work = std::function<void(std::span<unsigned char const>)>;
    SpanWorker(std::string thread_name, Work work);
    ~SpanWorker();
    SpanWorker(SpanWorker const&) = delete;
    SpanWorker& operator=(SpanWorker const&) = delete;

    // The span must stay unchanged until wait() returns.
    void begin(std::span<unsigned char const> bytes);
    // What the work did is seen by the caller once this returns.
    void wait();

private:
    void run();

    Work m_work;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::span<unsigned char const> m_pending;
    bool m_busy = false;
    bool m_stopping = false;
    core::Thread m_thread;
};

} // namespace quelvarn::models
