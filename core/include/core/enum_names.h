#pragma once
// Enumerations written as fixed words: a table of (value, word) pairs, the written word of each value
// first, older spellings after it.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quelvarn::core {

template <typename E, std::size_t N> using EnumNames = std::pair<E, std::string_view> const (&)[N];

// The first word listed for `value`; the table's first word when it has none.
template <typename E, std::size_t N> constexpr std::string_view enum_name(EnumNames<E, N> names, E value) {
    for (auto const& [candidate, text] : names)
        if (candidate == value)
            return text;
    return names[0].second;
}

// Exact and case-sensitive; empty for a word the table does not list.
template <typename E, std::size_t N>
constexpr std::optional<E> enum_named(EnumNames<E, N> names, std::string_view text) {
    for (auto const& [value, candidate] : names)
        if (candidate == text)
            return value;
    return std::nullopt;
}

} // namespace quelvarn::core
