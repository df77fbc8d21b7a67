#pragma once
// Finds, in a buffer, the first place where one of a few byte strings starts (ASCII letters in either
// case for a folded one), or where a byte of 0x80 or more is, when asked. The first two bytes of every
// string are compared sixteen positions at a time, and only where they fit is the whole string
// compared, so a buffer is passed once whatever the number of strings.

#include <cstddef>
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
    struct Prepared {
        std::string bytes;
        bool fold;
        // Each of the first two bytes matches when (byte | bit) == wanted: the bit 0x20 admits both
        // cases of a letter, 0xFF stands in for a missing second byte.
        char first, first_bit, second, second_bit;
    };

    bool is_place(char const* data, std::size_t at, std::size_t end) const;

    std::vector<Prepared> m_needles;
    bool m_any_high_byte;
};

// The line feeds between `begin` and `end`.
std::size_t count_line_feeds(char const* begin, char const* end);

} // namespace quelvarn::agent::detail
