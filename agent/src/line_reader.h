#pragma once
// Reads an open file line by line through an 8 KiB buffer, for the tools. One reader per file and
// thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::agent::detail {

class LineReader {
public:
    explicit LineReader(int fd)
        : m_fd(fd)
        , m_buffer(8192) {}

    // The next line with its line feed (the last line may have none); nothing at the end of the
    // file; the errno of a failed read. The view lives until the next call.
    std::expected<std::optional<std::string_view>, int> next();

private:
    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_at_end = false;
    std::string m_line;
};

} // namespace quelvarn::agent::detail
