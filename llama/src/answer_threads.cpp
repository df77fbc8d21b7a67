#include "answer_threads.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace quelvarn::llama {

// What a thread waits for: its next work, or to be let go.
struct AnswerThreads::Waiting {
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<std::function<void()>> work;
    bool let_go = false;

    void hand(std::function<void()> next_work) {
        {
            std::lock_guard lock(mutex);
            work = std::move(next_work);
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
    // The next work, or nothing once let go.
    std::optional<std::function<void()>> next() {
        std::unique_lock lock(mutex);
        handed.wait(lock, [&] { return work.has_value() || let_go; });
        return std::exchange(work, std::nullopt);
    }
};

AnswerThreads::~AnswerThreads() {
    join_all();
}

core::Status AnswerThreads::run(std::function<void()> work) {
    std::shared_ptr<Waiting> ready;
    bool none_left = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_waiting.empty()) {
            // The thread that began to wait last: its memory is the most likely still at hand.
            ready = std::move(m_waiting.back());
            m_waiting.pop_back();
        }
        none_left = m_waiting.empty();
    }
    if (ready) {
        ready->hand(std::move(work));
    } else {
        auto slot = std::make_shared<Waiting>();
        slot->work = std::move(work);
        TRY_VOID(start_thread(std::move(slot)));
    }
    // Off the work's way: it is running already.
    if (none_left)
        start_waiting();
    return {};
}

core::Status AnswerThreads::start_thread(std::shared_ptr<Waiting> slot) {
    // Unnamed, like every answer thread.
    return m_threads.start("", [this, slot = std::move(slot)] {
        while (auto work = slot->next()) {
            (*work)();
            // What the work holds goes before the thread waits.
            work.reset();
            if (!wait_again(slot))
                return;
        }
    });
}

void AnswerThreads::start_waiting() {
    auto slot = std::make_shared<Waiting>();
    // Without a waiting thread the next work starts one of its own.
    if (!start_thread(slot))
        return;
    if (!wait_again(slot))
        slot->release();
}

bool AnswerThreads::wait_again(std::shared_ptr<Waiting> const& slot) {
    std::lock_guard lock(m_mutex);
    if (m_closing || m_waiting.size() >= kThreadsKept)
        return false;
    m_waiting.push_back(slot);
    return true;
}

std::size_t AnswerThreads::waiting_threads() {
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

void AnswerThreads::join_all() {
    std::vector<std::shared_ptr<Waiting>> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        waiting.swap(m_waiting);
    }
    for (auto const& slot : waiting)
        slot->release();
    m_threads.join_all();
}

} // namespace quelvarn::llama
