#pragma once
// A mutex around a value that counts as broken once a holder ends by an exception, so later users
// fail with their own text instead of reading half-changed state. Any thread may lock; blocks.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvarn::core {

template <typename T> class PoisonableMutex {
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
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* owner)
            : m_owner(owner)
            , m_exceptions_at_entry(std::uncaught_exceptions()) {}
        PoisonableMutex* m_owner;
        int m_exceptions_at_entry;
    };

    enum class Attempt { Acquired, Busy, Poisoned };

    PoisonableMutex() = default;
    explicit PoisonableMutex(T value)
        : m_value(std::move(value)) {}

    // Empty when a former holder ended abnormally.
    std::optional<Guard> lock() {
        m_mutex.lock();
        if (m_poisoned) {
            m_mutex.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    // Never waits: Busy when another thread holds the lock.
    std::pair<Attempt, std::optional<Guard>> try_lock() {
        if (!m_mutex.try_lock())
            return {Attempt::Busy, std::nullopt};
        if (m_poisoned) {
            m_mutex.unlock();
            return {Attempt::Poisoned, std::nullopt};
        }
        return {Attempt::Acquired, Guard(this)};
    }

    // For read-only accessors that fall back to what is there.
    Guard lock_ignoring_poison() {
        m_mutex.lock();
        return Guard(this);
    }

    bool is_poisoned() {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

    // Runs f(value) under the lock; an exception from f poisons the mutex and propagates.
    template <typename F> auto with_lock(F&& f) -> std::optional<decltype(f(std::declval<T&>()))>
    requires(!std::is_void_v<decltype(f(std::declval<T&>()))>) {
        auto guard = lock();
        if (!guard)
            return std::nullopt;
        return f(**guard);
    }

private:
    std::mutex m_mutex;
    T m_value{};
    bool m_poisoned = false;
};

} // namespace quelvarn::core
