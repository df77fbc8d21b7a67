#pragma once
// ASCII-only case folding, for texts whose rules say "without regard to ASCII letter case" (digests,
// header names, URL schemes); everything outside A to Z is left alone.

#include <string>
#include <string_view>

namespace quelvarn::models {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered)
        c = ascii_lower(c);
    return lowered;
}

inline bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index)
        if (ascii_lower(left[index]) != ascii_lower(right[index]))
            return false;
    return true;
}

// Exactly `length` hexadecimal digits, either case.
inline bool is_hex_digits(std::string_view text, std::size_t length) {
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace quelvarn::models
