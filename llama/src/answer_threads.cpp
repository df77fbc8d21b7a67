#include "answer_threads.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace quelvarn::llama {

// What a thread started ahead waits for: its answer, or to be let go.
struct AnswerThreads::Waiting {
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<std::function<void()>> answer;
    bool let_go = false;

    void hand(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            answer = std::move(work);
        }
        handed.notify_one();
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        handed.notify_one();
    }
    void serve() {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex);
            handed.wait(lock, [&] { return answer.has_value() || let_go; });
            if (!answer)
                return;
            work = std::move(*answer);
        }
        work();
    }
};

AnswerThreads::~AnswerThreads() {
    join_all();
}

core::Status AnswerThreads::run(std::function<void()> answer) {
    std::shared_ptr<Waiting> ready;
    {
        std::lock_guard lock(m_mutex);
        ready = std::exchange(m_waiting, nullptr);
    }
    if (ready)
        ready->hand(std::move(answer));
    else
        TRY_VOID(m_threads.start("", std::move(answer)));
    // Off the answer's way: it is running already.
    start_waiting();
    return {};
}

void AnswerThreads::start_waiting() {
    auto waiting = std::make_shared<Waiting>();
    // Without a thread started ahead the next answer starts one of its own.
    if (!m_threads.start("", [waiting] { waiting->serve(); }))
        return;
    std::shared_ptr<Waiting> surplus;
    {
        std::lock_guard lock(m_mutex);
        surplus = std::exchange(m_waiting, waiting);
    }
    if (surplus)
        surplus->release();
}

void AnswerThreads::join_all() {
    std::shared_ptr<Waiting> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting = std::exchange(m_waiting, nullptr);
    }
    if (waiting)
        waiting->release();
    m_threads.join_all();
}

} // namespace quelvarn::llama
