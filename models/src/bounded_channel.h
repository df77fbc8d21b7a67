#pragma once
// A queue of at most `capacity` values between one sending and one receiving thread. The sender waits
// while it is full; either side can leave, which the other side then sees at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quelvarn::models {

template <typename T> class BoundedChannel {
public:
    enum class Status { Received, TimedOut, Disconnected };

    explicit BoundedChannel(std::size_t capacity)
        : m_capacity(capacity) {}

    // Waits while the channel is full; false once the receiver has left (the value is dropped).
    bool send(T value) {
        std::unique_lock lock(m_mutex);
        m_not_full.wait(lock, [&] { return m_receiver_gone || m_queue.size() < m_capacity; });
        if (m_receiver_gone)
            return false;
        m_queue.push_back(std::move(value));
        m_not_empty.notify_one();
        return true;
    }

    // Disconnected once the queue is empty and the sender has left.
    Status receive(std::chrono::milliseconds wait, std::optional<T>& value) {
        std::unique_lock lock(m_mutex);
        if (!m_not_empty.wait_for(lock, wait, [&] { return m_sender_gone || !m_queue.empty(); }))
            return Status::TimedOut;
        if (m_queue.empty())
            return Status::Disconnected;
        value.emplace(std::move(m_queue.front()));
        m_queue.pop_front();
        m_not_full.notify_one();
        return Status::Received;
    }

    bool empty() const {
        std::lock_guard lock(m_mutex);
        return m_queue.empty();
    }

    void close_sender() {
        std::lock_guard lock(m_mutex);
        m_sender_gone = true;
        m_not_empty.notify_all();
    }

    void close_receiver() {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_queue.clear();
        m_not_full.notify_all();
    }

private:
    std::size_t const m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::condition_variable m_not_full;
    std::deque<T> m_queue;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

} // namespace quelvarn::models
