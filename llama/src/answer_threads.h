#pragma once
// The threads of the chat turns and answers. Work is handed to a thread that is already waiting for
// it, so an answer's request goes out without a thread being made for it (on a busy machine a new
// thread queues behind every thread already running, while a woken one does not). A thread whose
// work has ended waits for more, up to kThreadsKept waiting at once; a new thread is made only when
// none is left waiting after a hand-over. Any thread may call.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <core/error.h>
#include <core/thread.h>

namespace quelvarn::llama {

class AnswerThreads {
public:
    // Waiting threads kept: a send turn takes two (its answer's, and one that stores the question
    // meanwhile), and one more is left waiting; the threads of a turn return to wait when they are
    // done, so turn after turn finds its threads waiting.
    static constexpr std::size_t kThreadsKept = 3;

    AnswerThreads() = default;
    AnswerThreads(AnswerThreads const&) = delete;
    AnswerThreads& operator=(AnswerThreads const&) = delete;
    ~AnswerThreads();

    // Runs `work` on a waiting thread (or, when none waits, on a new one), then makes sure one
    // thread is waiting for what comes next. Fails only when no thread could run it.
    [[nodiscard]] core::Status run(std::function<void()> work);
    // Lets the waiting threads go and waits for all work; the answers must be made to end first.
    // Later work each runs on a thread of its own.
    void join_all();
    // How many threads wait for work now.
    std::size_t waiting_threads();

private:
    struct Waiting;
    [[nodiscard]] core::Status start_thread(std::shared_ptr<Waiting> slot);
    void start_waiting();
    // On an answer's thread once its answer has ended: true when the thread is to wait for another.
    bool wait_again(std::shared_ptr<Waiting> const& slot);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Waiting>> m_waiting; // the one that began to wait last at the back
    bool m_closing = false;
    core::ThreadGroup m_threads; // last: its threads use the members above
};

} // namespace quelvarn::llama
