/*
 * Hands out one line at a time from a file descriptor, with its line feed. A line that spans
 * several buffer refills is gathered piece by piece into m_line, so a line longer than the 8 KiB
 * buffer still comes back whole.
 */
#include "line_reader.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace quelvarn::agent::detail {

std::expected<std::optional<std::string_view>, int> LineReader::next() {
    m_line.clear();
    for (;;) {
        if (m_begin < m_end) {
            auto* start = m_buffer.data() + m_begin;
            auto* newline = static_cast<char const*>(std::memchr(start, '\n', m_end - m_begin));
            auto taken = newline ? static_cast<std::size_t>(newline - start) + 1 : m_end - m_begin;
            m_line.append(start, taken);
            m_begin += taken;
            if (newline)
                return std::string_view(m_line);
        }
        // Only a read of zero bytes sets m_at_end. A last line without a line feed is returned
        // once; the next call clears m_line, finds it empty and gives nothing.
        if (m_at_end)
            return m_line.empty() ? std::nullopt : std::optional<std::string_view>(m_line);
        auto got = ::read(m_fd, m_buffer.data(), m_buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Whatever this call had already gathered into m_line is dropped with the error.
            return std::unexpected(errno);
        }
        m_begin = 0;
        m_end = static_cast<std::size_t>(got);
        m_at_end = got == 0;
    }
}

} // namespace quelvarn::agent::detail
