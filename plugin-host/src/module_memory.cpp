/*
 * Reads a module file's header and returns the largest initial page count its memory section
 * declares, reading only the bytes it walks. HeaderReader pulls bytes through a 4096-byte buffer
 * with pread at a tracked file offset, decodes LEB128 numbers and skips section bodies.
 * initial_memory_pages checks the header, walks section ids and sizes, and passes the memory
 * section to memory_section_pages. An absent result means the file did not open or its headers did
 * not read; 0 means no memory section stands where one could.
 */
#include "module_memory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <core/fd.h>

namespace quelvarn::plugin_host {

namespace {

constexpr std::uint8_t kCustomSection = 0;
constexpr std::uint8_t kMemorySection = 5;
// Memory-entry flag bits; an entry with any other bit set makes the section unreadable here.
constexpr std::uint8_t kMemoryHasMaximum = 0x01;
constexpr std::uint8_t kMemoryShared = 0x02;

// Bytes of one file from an offset on, one at a time through a small buffer.
class HeaderReader {
public:
    explicit HeaderReader(int fd)
        : m_fd(fd) {}

    // Refills from the file only once the buffer is used up; absent at end of file or on a read
    // error.
    std::optional<std::uint8_t> byte() {
        if (m_next == m_end && !fill())
            return std::nullopt;
        return m_buffer[m_next++];
    }

    // An unsigned LEB128 number of 32 bits at most (five bytes).
    std::optional<std::uint32_t> u32() {
        std::uint64_t value = 0;
        for (unsigned shift = 0; shift < 35; shift += 7) {
            auto next = byte();
            if (!next)
                return std::nullopt;
            // Seven bits per byte, low bits first: 0xE5 0x8E 0x26 gives 101 + (14 << 7) + (38 <<
            // 14) = 624485.
            value |= std::uint64_t{*next & 0x7fu} << shift;
            // A fifth byte can carry bits above 32, so the total is checked against UINT32_MAX; a
            // sixth continuation byte ends the loop with no value.
            if ((*next & 0x80u) == 0)
                return value <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                                           : std::nullopt;
        }
        return std::nullopt;
    }

    // m_offset already points past the buffered bytes, so a longer skip moves it by the remainder
    // and empties the buffer, and the next byte() reads from the new offset.
    void skip(std::uint64_t count) {
        auto const buffered = static_cast<std::uint64_t>(m_end - m_next);
        if (count <= buffered) {
            m_next += static_cast<std::size_t>(count);
            return;
        }
        m_offset += count - buffered;
        m_next = m_end = 0;
    }

private:
    bool fill() {
        for (;;) {
            // Retries when interrupted; end of file or any other error reports no data.
            auto got = ::pread(m_fd, m_buffer.data(), m_buffer.size(), static_cast<off_t>(m_offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_offset += static_cast<std::uint64_t>(got);
            m_next = 0;
            m_end = static_cast<std::size_t>(got);
            return true;
        }
    }

    int m_fd;
    std::uint64_t m_offset = 0;
    std::array<std::uint8_t, 4096> m_buffer{};
    std::size_t m_next = 0;
    std::size_t m_end = 0;
};

// Reads the entry count, then each entry's flags, initial size and optional maximum (read and
// dropped), and keeps the largest initial size; zero entries give 0.
std::optional<std::uint64_t> memory_section_pages(HeaderReader& reader) {
    auto count = reader.u32();
    if (!count)
        return std::nullopt;
    std::uint64_t pages = 0;
    for (std::uint64_t index = 0; index < *count; ++index) {
        auto flags = reader.byte();
        if (!flags || (*flags & ~(kMemoryHasMaximum | kMemoryShared)) != 0)
            return std::nullopt;
        auto initial = reader.u32();
        if (!initial || ((*flags & kMemoryHasMaximum) != 0 && !reader.u32()))
            return std::nullopt;
        pages = std::max<std::uint64_t>(pages, *initial);
    }
    return pages;
}

} // namespace

std::optional<std::uint64_t> initial_memory_pages(std::filesystem::path const& module) {
    auto fd = core::open_fd(module, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    HeaderReader reader(fd->get());
    static constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    // All eight header bytes must match exactly; a shorter file fails here too.
    for (auto expected : kHeader)
        if (reader.byte() != expected)
            return std::nullopt;
    // Sections stand in a fixed order, custom ones anywhere: past the memory section's place there is none.
    for (;;) {
        auto id = reader.byte();
        // The file ended between sections without a memory section, so no pages.
        if (!id)
            return 0;
        auto size = reader.u32();
        if (!size)
            return std::nullopt;
        if (*id == kMemorySection)
            return memory_section_pages(reader);
        // A non-custom id above the memory section's means none was present.
        if (*id != kCustomSection && *id > kMemorySection)
            return 0;
        // Custom sections and those before the memory section are passed over by their declared
        // size.
        reader.skip(*size);
    }
}

} // namespace quelvarn::plugin_host
