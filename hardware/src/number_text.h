#pragma once
// Number conversions shared by the tool-output and kernel-file readers.

#include <cstdint>
#include <optional>
#include <string_view>

#include <core/numbers.h>
#include <core/text.h>

namespace quelvarn::hardware {

// Unicode White_Space trimming with a fast path: kernel files and tool output are nearly always ASCII,
// and the property lookup would dominate the cost of a measurement.
inline std::string_view trim_text(std::string_view text) {
    constexpr std::string_view ascii_blanks = " \t\n\v\f\r";
    auto begin = text.find_first_not_of(ascii_blanks);
    if (begin == std::string_view::npos)
        return {};
    text = text.substr(begin, text.find_last_not_of(ascii_blanks) - begin + 1);
    if (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80)
        return core::trim_white_space(text);
    return text;
}

using core::saturating_add;
using core::saturating_mul;
using core::saturating_u64;

inline std::optional<std::uint64_t> times(std::optional<std::uint64_t> count, std::uint64_t unit) {
    if (!count)
        return std::nullopt;
    return saturating_mul(*count, unit);
}

} // namespace quelvarn::hardware
