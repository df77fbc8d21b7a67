#pragma once
// Reads a child's standard output and error together, so that a child filling one pipe while we
// wait on the other never stalls. Output is kept up to a bound; of the error stream only the tail.

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

#include <core/fd.h>

namespace quelvarn::voice {

class ChildOutput {
public:
    ChildOutput(pid_t child, core::UniqueFd output, core::UniqueFd error, std::size_t output_limit,
                std::size_t error_tail_limit);

    // Reads whatever arrives within `wait`; returns early when the child ends.
    void pump(std::chrono::milliseconds wait);
    // After the child ended: reads what is left without waiting for writers that outlive it.
    void drain();
    bool finished() const { return !m_fds[0].valid() && !m_fds[1].valid(); }

    std::string const& output() const { return m_texts[0]; }
    std::string const& error() const { return m_texts[1]; }

private:
    enum class Ready { Nothing, Output, Exited };
    Ready read_ready(int timeout_ms, bool watch_exit);
    void keep(int index, char const* data, std::size_t size);

    core::UniqueFd m_fds[2];
    core::UniqueFd m_exit; // the child's pidfd
    std::string m_texts[2];
    std::size_t m_output_limit;
    std::size_t m_error_tail_limit;
};

} // namespace quelvarn::voice
