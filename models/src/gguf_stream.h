#pragma once
// A buffered little-endian reader over one file, with forward seeks that never read what they pass.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <core/fd.h>

namespace quelvarn::models {

class GgufStream {
public:
    static constexpr std::size_t kBufferBytes = 65536;

    // `size`: the file's length, when known, for past_end.
    GgufStream(core::UniqueFd fd, std::optional<std::uint64_t> size)
        : m_fd(std::move(fd))
        , m_buffer(kBufferBytes)
        , m_size(size) {}

    // False when the file ends first or a read fails; what was read is then unspecified.
    bool read_exact(void* out, std::size_t count);

    template <typename T> bool read_le(T& value) {
        unsigned char bytes[sizeof(T)];
        if (!read_exact(bytes, sizeof bytes))
            return false;
        std::uint64_t assembled = 0;
        for (std::size_t index = 0; index < sizeof(T); ++index)
            assembled |= std::uint64_t(bytes[index]) << (8 * index);
        value = static_cast<T>(assembled);
        return true;
    }

    // Bytes consumed from the start of the file (not what sits unread in the buffer).
    std::uint64_t position() const { return m_file_offset - (m_filled - m_next); }

    // Moves forward without reading the bytes passed; past the end of the file is not an error here
    // (see past_end).
    core::Status skip(std::uint64_t count);
    // A skip went beyond the end of the file: what it passed was never there.
    bool past_end() const { return m_size && position() > *m_size; }
    // The bytes between the position and the end of the file; none when its length is unknown.
    std::optional<std::uint64_t> remaining() const {
        return m_size ? std::optional<std::uint64_t>(*m_size > position() ? *m_size - position() : 0) : std::nullopt;
    }

    enum class StringRun { Passed, Truncated, TooLong };
    // Passes `count` GGUF strings (u64 length, bytes), reading only their lengths. Stops at the first
    // length that cannot be read or exceeds `max_length`.
    core::Result<StringRun> skip_strings(std::uint64_t count, std::uint64_t max_length);

private:
    bool refill();

    core::UniqueFd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_next = 0;
    std::size_t m_filled = 0;
    std::uint64_t m_file_offset = 0; // where the descriptor stands
    std::optional<std::uint64_t> m_size;
};

} // namespace quelvarn::models
