#pragma once
// ASCII character classes, for rules that are stated in ASCII whatever the text's language.

namespace quelvarn::agent::detail {

inline bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace quelvarn::agent::detail
