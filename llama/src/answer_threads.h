#pragma once
// The threads of the chat answers, one per answer, each started one answer ahead: it waits until it
// is handed its answer. On a busy machine a new thread is queued behind every thread already
// running, while a woken one is not, so an answer's request goes out without waiting for a thread to
// be made. Any thread may call.

#include <functional>
#include <memory>
#include <mutex>

#include <core/error.h>
#include <core/thread.h>

namespace quelvarn::llama {

class AnswerThreads {
public:
    AnswerThreads() = default;
    AnswerThreads(AnswerThreads const&) = delete;
    AnswerThreads& operator=(AnswerThreads const&) = delete;
    ~AnswerThreads();

    // Runs `answer` on a thread of its own, then starts the thread of the next answer. Fails only
    // when no thread could run it.
    [[nodiscard]] core::Status run(std::function<void()> answer);
    // Lets the waiting thread go and waits for every answer; the answers must be made to end first.
    void join_all();

private:
    struct Waiting;
    void start_waiting();

    std::mutex m_mutex;
    std::shared_ptr<Waiting> m_waiting; // the thread started ahead, if any
    core::ThreadGroup m_threads;
};

} // namespace quelvarn::llama
