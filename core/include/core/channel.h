#pragma once
// A one-way channel between two threads: values from one sender to one receiver, in order, with an
// optional capacity (the sender then waits while it is full). Either end leaving is seen at once by the
// other: the receiver sees the end once the queue is empty, and later sends fail, so a value nobody
// waits for any more is dropped. An end leaves when it is closed or dropped.
//
// Threads: each end belongs to one thread at a time; the ends may be moved to their threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvarn::core {

namespace channel_detail {
template <typename T> struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable space;
    std::deque<T> queue;
    std::size_t capacity = 0; // 0: unbounded
    bool sender_alive = true;
    bool receiver_alive = true;
};
} // namespace channel_detail

template <typename T> class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state)
        : m_state(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is gone. On a bounded channel, waits while it is full.
    bool send(T value) {
        {
            std::unique_lock lock(m_state->mutex);
            if (m_state->capacity > 0)
                m_state->space.wait(
                    lock, [&] { return !m_state->receiver_alive || m_state->queue.size() < m_state->capacity; });
            if (!m_state->receiver_alive)
                return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->ready.notify_one();
        return true;
    }

    // Leaves the channel; the receiver sees the end once it has taken what is queued.
    void close() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->ready.notify_one();
        m_state.reset();
    }

private:
    std::shared_ptr<channel_detail::State<T>> m_state;
};

enum class ReceiveOutcome { Value, TimedOut, Closed };

template <typename T> class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state)
        : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits without a limit; empty once the sender is gone and nothing is left.
    std::optional<T> receive() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->queue.empty() || !m_state->sender_alive; });
        return take(lock);
    }

    // Waits at most `limit`; `value` is filled only for ReceiveOutcome::Value.
    template <typename Rep, typename Period>
    ReceiveOutcome receive_for(std::chrono::duration<Rep, Period> limit, std::optional<T>& value) {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->ready.wait_for(lock, limit, [&] { return !m_state->queue.empty() || !m_state->sender_alive; }))
            return ReceiveOutcome::TimedOut;
        value = take(lock);
        return value ? ReceiveOutcome::Value : ReceiveOutcome::Closed;
    }

    // Leaves the channel: what is queued is dropped and a sender waiting for room gives up.
    void close() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->queue.clear();
        }
        m_state->space.notify_all();
        m_state.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_state->queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        m_state->space.notify_one();
        return value;
    }
    std::shared_ptr<channel_detail::State<T>> m_state;
};

// `capacity` values may wait in the channel at once; 0 leaves it unbounded.
template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace quelvarn::core
