#pragma once
// Checks on hexadecimal texts (commits, digests) whose letters may come in either case.

#include <string_view>

namespace quelvarn::models {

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
