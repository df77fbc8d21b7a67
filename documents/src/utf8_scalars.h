#pragma once
// Walking UTF-8 text one Unicode scalar value at a time. Each ill-formed byte sequence is one scalar
// (reported as U+FFFD), as core's text helpers count it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace quelvarn::documents {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Calls visit(start, end, scalar) for every scalar; stops early when visit returns false.
template <typename Visit> void for_each_scalar(std::string_view text, Visit&& visit) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        std::int32_t const start = offset;
        UChar32 scalar;
        U8_NEXT(bytes, offset, length, scalar);
        char32_t const value = scalar < 0 ? kReplacementCharacter : static_cast<char32_t>(scalar);
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(offset), value))
            return;
    }
}

// 1 below U+0080, 2 for every other scalar.
inline std::uint64_t scalar_weight(char32_t scalar) {
    return scalar < 0x80 ? 1 : 2;
}

inline void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

} // namespace quelvarn::documents
