#pragma once
// A one-way channel between two threads: any number of values from one sender to one receiver.
// Dropping the sender closes it (the receiver sees the end once the queue is empty); dropping the
// receiver makes later sends fail, so a value nobody waits for any more is simply dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvarn::voice {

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

private:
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

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (m_state->queue.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_state->queue.front()));
        m_state->queue.pop_front();
        m_state->space.notify_one();
        return value;
    }
    void close() {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->queue.clear();
        }
        m_state->space.notify_all();
    }
    std::shared_ptr<channel_detail::State<T>> m_state;
};

// `capacity` values may wait in the channel at once; 0 leaves it unbounded.
template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<channel_detail::State<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace quelvarn::voice
