#pragma once
// File descriptors with one owner, opened close-on-exec; small whole-file helpers.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include <core/error.h>

namespace quelvarn::core {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// open(2) with O_CLOEXEC added; failures carry the system's text.
Result<UniqueFd> open_fd(std::filesystem::path const& path, int flags, mode_t mode = 0666);

Status write_all(int fd, std::string_view bytes);

Result<std::string> read_file(std::filesystem::path const& path);

// At most `limit` bytes of an open file, read from its start: the descriptor's own offset is neither
// used nor moved. Fewer when the file ends first.
Result<std::string> read_from_start(int fd, std::size_t limit);

// Writes to "<path>.tmp", flushes it to disk and renames it over `path`, so readers never see half a file.
Status write_file_atomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode = 0644);

} // namespace quelvarn::core
