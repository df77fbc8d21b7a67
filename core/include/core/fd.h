#pragma once
// File descriptors with one owner, opened close-on-exec; small whole-file helpers.

#include <cstddef>
#include <filesystem>
#include <limits>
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

// Reads until the end of the file or `limit` bytes, whichever comes first; a file that is longer is cut.
[[nodiscard]] Result<std::string> read_at_most(int fd, std::size_t limit);
[[nodiscard]] Result<std::string> read_file(std::filesystem::path const& path,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// At most `limit` bytes of an open file, read from its start: the descriptor's own offset is neither
// used nor moved. Fewer when the file ends first.
[[nodiscard]] Result<std::string> read_from_start(int fd, std::size_t limit);

// realpath(3): links, "." and ".." resolved; the failure carries the system's text.
[[nodiscard]] Result<std::filesystem::path> canonical_path(std::filesystem::path const& path);

// Where write_file_atomic puts the bytes before the rename.
enum class TemporaryName {
    Suffixed,          // "<path>.tmp", replaced when left over
    ReplacedExtension, // "<path without its extension>.tmp", replaced when left over
    Unique,            // ".<name>.<16 random hex digits>.tmp" beside the file, created exclusively
};

struct AtomicWrite {
    // Permission bits of the new file, before the umask.
    mode_t mode = 0644;
    TemporaryName temporary = TemporaryName::Suffixed;
    // A regular file being replaced passes its permission bits on instead of `mode`.
    bool keep_mode = false;
    // Off for a file that only describes this running process: readers still never see half of it,
    // and the writer does not wait for the disk.
    bool flush_to_disk = true;
};

// Writes a temporary file beside `path`, flushes it to disk (see `flush_to_disk`) and renames it over `path`, so
// readers never see half a file. On failure the temporary file is removed and an existing file stays whole. `path`
// itself is replaced: a link there is replaced, not followed.
[[nodiscard]] Status write_file_atomic(std::filesystem::path const& path, std::string_view bytes,
                                       AtomicWrite options = {});

} // namespace quelvarn::core
