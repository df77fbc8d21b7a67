/*
 * Names and runs threads: each keeps its full name in a thread-local string and gives the OS a
 * copy cut to 15 bytes. Thread joins its std::thread on destruction or reassignment, detaching
 * instead on its own thread, and spawn_named starts one that names itself and logs any exception
 * leaving its body. ThreadGroup pairs each member with a shared ended flag, reaps flagged members
 * at each start and joins the rest in join_all or its destructor.
 */
#include <core/thread.h>

#include <algorithm>
#include <iterator>

#include <pthread.h>

#include <core/log.h>

#include "log_targets.h"

namespace quelvarn::core {

namespace {
thread_local std::string t_thread_name;
} // namespace

std::string const& current_thread_name() {
    return t_thread_name;
}

std::string os_thread_name(std::string_view full_name) {
    // 15 bytes plus the terminating NUL fit the 16-byte limit pthread_setname_np enforces on
    // Linux.
    return std::string(full_name.substr(0, 15));
}

void set_current_thread_name(std::string name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    t_thread_name = std::move(name);
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // Joins first because assigning over a joinable std::thread calls std::terminate.
        join();
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

Thread::~Thread() {
    join();
}

void Thread::join() {
    if (!m_thread.joinable())
        return;
    // A thread cannot wait for itself; an owner released on its own thread lets it run out.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void Thread::detach() {
    if (m_thread.joinable())
        m_thread.detach();
}

Result<Thread> spawn_named(std::string name, std::function<void()> body) {
    try {
        return Thread(std::thread([name = std::move(name), body = std::move(body)]() mutable {
            if (!name.empty())
                set_current_thread_name(name);
            // An exception reaching the thread's edge would call std::terminate, so it is caught
            // and logged here.
            try {
                body();
            } catch (std::exception const& error) {
                log_error(kThreadLog, "a thread ended by an exception", {{"thread", name}, {"error", error.what()}});
            } catch (...) {
                log_error(kThreadLog, "a thread ended by an exception", {{"thread", name}});
            }
        }));
    } catch (std::system_error const& error) {
        return fail(core_error_from_io(error.code()));
    }
}

ThreadGroup::~ThreadGroup() {
    join_all();
}

Status ThreadGroup::start(std::string name, std::function<void()> body) {
    std::vector<Member> ended;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(m_mutex);
        auto still_running = std::partition(m_members.begin(), m_members.end(),
                                            [](Member const& member) { return !member.ended->load(); });
        std::move(still_running, m_members.end(), std::back_inserter(ended));
        m_members.erase(still_running, m_members.end());
    }
    // Threads that have ended are joined outside the lock: it only takes a moment, but others may start.
    ended.clear();
    auto thread = TRY(spawn_named(std::move(name), [flag, body = std::move(body)] {
        // The guard's destructor sets the flag whether body returns or throws; the flag is shared
        // so it outlives both sides.
        struct MarkEnded {
            std::atomic<bool>& ended;
            ~MarkEnded() { ended.store(true); }
        } mark{*flag};
        body();
    }));
    std::lock_guard lock(m_mutex);
    m_members.push_back({std::move(flag), std::move(thread)});
    return {};
}

void ThreadGroup::join_all() {
    std::vector<Member> members;
    {
        std::lock_guard lock(m_mutex);
        members.swap(m_members);
    }
    // Joining after the swap lets start run on other threads meanwhile.
    members.clear();
}

namespace {
struct StackThreadArgs {
    std::function<void()> body;
};

void* stack_thread_main(void* raw) {
    auto* args = static_cast<StackThreadArgs*>(raw);
    args->body();
    return nullptr;
}
} // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail(core_error_from_io(error));
    pthread_attr_setstacksize(&attributes, stack_bytes);
    // args lives in this frame until pthread_join returns, so the new thread can point at it.
    StackThreadArgs args{std::move(body)};
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, stack_thread_main, &args);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fail(core_error_from_io(error));
    pthread_join(thread, nullptr);
    return {};
}

} // namespace quelvarn::core
