#pragma once
// Finds, in a buffer, the first place where one of a few byte strings starts (ASCII letters in either
// case for a folded one), or where a byte of 0x80 or more is, when asked. The first and the last byte
// of every string are compared 32 positions at a time (16 where the processor lacks AVX2), and only
// where both fit is the whole string compared, so a buffer is passed once whatever the number of
// strings.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quelvarn::agent::detail {

class PlaceFinder {
public:
    struct Needle {
        std::string bytes; // not empty; in lower case when folded
        bool fold = false;
    };

    PlaceFinder(std::vector<Needle> const& needles, bool any_high_byte);

    // The first place at or after `from` (a string must end by `end`); `end` when there is none.
    std::size_t find(char const* data, std::size_t from, std::size_t end) const;

private:
    // More strings than this are looked for one position at a time.
    static constexpr std::size_t kVectorNeedles = 4;

    struct Prepared {
        std::string bytes;
        bool fold;
        // The first and the last byte match when (byte | bit) == wanted: the bit 0x20 admits both cases
        // of a letter.
        char first, first_bit, last, last_bit;
        std::size_t last_offset;
    };

    bool is_place(char const* data, std::size_t at, std::size_t end) const;
#ifdef __x86_64__
    // The whole blocks from `at` on, moving `at` past them: the first place in them, if any.
    std::optional<std::size_t> scan_16(char const* data, std::size_t& at, std::size_t end) const;
    std::optional<std::size_t> scan_32(char const* data, std::size_t& at, std::size_t end) const;
#endif

    std::vector<Prepared> m_needles;
    std::size_t m_longest_offset = 0;
    bool m_any_high_byte;
};

// The line feeds between `begin` and `end`.
std::size_t count_line_feeds(char const* begin, char const* end);

} // namespace quelvarn::agent::detail
