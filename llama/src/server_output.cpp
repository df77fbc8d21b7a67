/*
 * Collects a backend process's output as lines. read_backend_output reads a pipe until end of file
 * or error and splits the bytes at newlines. Each line, with a trailing carriage return dropped
 * and invalid UTF-8 replaced lossily, goes into a shared ServerLogTail that holds only the newest
 * kMaxLines. When the pipe ends, any unterminated last line is pushed, the pipe is released and
 * ReaderCompletion::reader_done is called, which wakes threads waiting in wait_for. Each class
 * guards its state with its own mutex, so the reader thread and log readers may call them
 * concurrently.
 */
#include <llama/server.h>

#include <cerrno>
#include <unistd.h>

#include <core/text.h>

namespace quelvarn::llama {

void ServerLogTail::push_line(std::string line) {
    std::lock_guard lock(m_mutex);
    // Evicts the oldest line before appending, so the deque stays at most kMaxLines long.
    if (m_lines.size() >= kMaxLines)
        m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

std::vector<std::string> ServerLogTail::lines() const {
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

std::string ServerLogTail::last_lines(std::size_t count) const {
    std::lock_guard lock(m_mutex);
    std::string joined;
    auto first = m_lines.size() > count ? m_lines.size() - count : 0;
    for (auto index = first; index < m_lines.size(); ++index) {
        if (index > first)
            joined.push_back('\n');
        joined += m_lines[index];
    }
    return joined;
}

void ReaderCompletion::reader_done() {
    std::lock_guard lock(m_mutex);
    // Decrements under the mutex the waiter's predicate reads, so the wakeup cannot slip between
    // its check and its wait.
    --m_running;
    m_done.notify_all();
}

bool ReaderCompletion::wait_for(std::chrono::milliseconds time) {
    std::unique_lock lock(m_mutex);
    // True once the running count is at or below zero, false if the time runs out first.
    return m_done.wait_for(lock, time, [this] { return m_running <= 0; });
}

namespace {

void push_decoded(ServerLogTail& tail, std::string_view line) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    tail.push_line(core::is_valid_utf8(line) ? std::string(line) : core::lossy_utf8(line));
}

} // namespace

void read_backend_output(core::UniqueFd pipe, std::shared_ptr<ServerLogTail> tail,
                         std::shared_ptr<ReaderCompletion> completion) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        auto got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means end of file; any other negative result ends reading too.
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            push_decoded(*tail, std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        // Keeps only the unterminated tail, so a line split across two reads is joined by the next
        // append.
        pending.erase(0, start);
    }
    if (!pending.empty())
        push_decoded(*tail, pending);
    pipe.reset();
    completion->reader_done();
}

} // namespace quelvarn::llama
