#pragma once
// Threads with an owner. spawn_named starts every thread of the program; the Thread it returns is
// joined when its owner lets it go, so no thread outlives what it works on unnoticed. The full name
// is kept for logs; the OS name is cut to the 15 bytes Linux allows.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <core/error.h>

namespace quelvarn::core {

// The name given to the calling thread by spawn_named or set_current_thread_name; "" otherwise.
std::string const& current_thread_name();
void set_current_thread_name(std::string name);

// The OS-level name for a full name: its first 15 bytes.
std::string os_thread_name(std::string_view full_name);

// One started thread. The destructor (and a move onto it) joins the thread unless it was detached;
// a Thread released on its own thread lets that thread go instead. Move-only; one owner at a time.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;
    ~Thread();

    bool joinable() const { return m_thread.joinable(); }
    // Waits for the thread to end.
    void join();
    // Only for threads that run as long as the process and are never waited for.
    void detach();

private:
    friend Result<Thread> spawn_named(std::string name, std::function<void()> body);
    explicit Thread(std::thread thread)
        : m_thread(std::move(thread)) {}
    std::thread m_thread;
};

// Starts a thread; an empty name leaves it unnamed. An exception escaping `body` is logged and ends
// only that thread.
[[nodiscard]] Result<Thread> spawn_named(std::string name, std::function<void()> body);

// Threads that come and go under one owner (one per answer, one per reload): each start first joins
// those that have ended; the destructor joins the rest, so the owner must first make them end (cancel
// their work). Any thread may call; a thread of the group must not destroy the group.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(ThreadGroup const&) = delete;
    ThreadGroup& operator=(ThreadGroup const&) = delete;
    ~ThreadGroup();

    [[nodiscard]] Status start(std::string name, std::function<void()> body);
    // Waits for every thread started so far.
    void join_all();

private:
    struct Member {
        std::shared_ptr<std::atomic<bool>> ended;
        Thread thread;
    };
    std::mutex m_mutex;
    std::vector<Member> m_members;
};

// Runs body on a new thread (pthread_create: std::thread cannot set a stack size) with the given stack size in
// bytes and joins it before returning.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

} // namespace quelvarn::core
