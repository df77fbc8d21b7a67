#include "child_output.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quelvarn::voice {

ChildOutput::ChildOutput(pid_t child, core::UniqueFd output, core::UniqueFd error, std::size_t output_limit,
                         std::size_t error_tail_limit)
    : m_fds{std::move(output), std::move(error)}
    , m_output_limit(output_limit)
    , m_error_tail_limit(error_tail_limit) {
    // Readable once the child has ended, so a wait can end at its exit instead of at the next tick.
    // Without it (an old kernel) the wait simply lasts its full time.
    if (child > 0)
        m_exit = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
}

void ChildOutput::keep(int index, char const* data, std::size_t size) {
    auto& text = m_texts[index];
    if (index == 0) {
        if (text.size() < m_output_limit)
            text.append(data, std::min(size, m_output_limit - text.size()));
        return;
    }
    text.append(data, size);
    if (text.size() > 2 * m_error_tail_limit) {
        // Keep whole lines only, so that the tail never starts inside a character.
        auto cut = text.find('\n', text.size() - m_error_tail_limit);
        text.erase(0, cut == std::string::npos ? text.size() - m_error_tail_limit : cut + 1);
    }
}

ChildOutput::Ready ChildOutput::read_ready(int timeout_ms, bool watch_exit) {
    pollfd polled[3];
    for (int index = 0; index < 2; ++index)
        polled[index] = {m_fds[index].valid() ? m_fds[index].get() : -1, POLLIN, 0};
    polled[2] = {watch_exit && m_exit.valid() ? m_exit.get() : -1, POLLIN, 0};
    int ready = ::poll(polled, 3, timeout_ms);
    if (ready <= 0)
        return Ready::Nothing;
    bool progressed = false;
    for (int index = 0; index < 2; ++index) {
        if (!m_fds[index].valid() || polled[index].revents == 0)
            continue;
        char buffer[65536];
        auto got = ::read(m_fds[index].get(), buffer, sizeof buffer);
        if (got > 0)
            keep(index, buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            m_fds[index].reset();
        progressed = progressed || got >= 0 || errno != EINTR;
    }
    if (polled[2].revents != 0)
        return Ready::Exited;
    return progressed ? Ready::Output : Ready::Nothing;
}

void ChildOutput::pump(std::chrono::milliseconds wait) {
    auto const until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        if (finished() && !m_exit.valid()) {
            std::this_thread::sleep_until(until);
            return;
        }
        if (read_ready(static_cast<int>(left.count()), true) == Ready::Exited)
            return;
    }
}

void ChildOutput::drain() {
    // A grandchild may still hold a pipe open: stop as soon as nothing more is ready.
    while (!finished() && read_ready(0, false) == Ready::Output) {
    }
}

} // namespace quelvarn::voice
