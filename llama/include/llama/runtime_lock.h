#pragma once
// A lock without data that counts as broken once a holder ends by an exception, and that can also
// be tried without waiting (the idle unload must never wait for a generation or a load). Any thread.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvarn::llama {

class RuntimeLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_exceptions_at_entry(other.m_exceptions_at_entry) {}
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!m_owner)
                return;
            if (std::uncaught_exceptions() > m_exceptions_at_entry)
                m_owner->m_poisoned = true;
            m_owner->m_mutex.unlock();
        }

    private:
        friend class RuntimeLock;
        explicit Guard(RuntimeLock* owner)
            : m_owner(owner)
            , m_exceptions_at_entry(std::uncaught_exceptions()) {}
        RuntimeLock* m_owner;
        int m_exceptions_at_entry;
    };

    enum class Attempt { Acquired, Busy, Poisoned };

    // Empty when a former holder ended abnormally.
    std::optional<Guard> lock() {
        m_mutex.lock();
        return checked();
    }

    // Busy (without waiting) when another thread holds the lock.
    std::pair<Attempt, std::optional<Guard>> try_lock() {
        if (!m_mutex.try_lock())
            return {Attempt::Busy, std::nullopt};
        auto guard = checked();
        return {guard ? Attempt::Acquired : Attempt::Poisoned, std::move(guard)};
    }

private:
    std::optional<Guard> checked() {
        if (m_poisoned) {
            m_mutex.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    std::mutex m_mutex;
    bool m_poisoned = false;
};

} // namespace quelvarn::llama
