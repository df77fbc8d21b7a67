#pragma once
// Enumerations written as fixed words: a table (an array of (value, word) pairs) lists the written
// word of each value first and older spellings after it.

#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quelvarn::core {

// The first word listed for `value`; the table's first word when it has none.
template <typename Names, typename E> constexpr std::string_view enum_name(Names const& names, E value) {
    for (auto const& [candidate, text] : names)
        if (candidate == value)
            return text;
    return std::begin(names)->second;
}

// Exact and case-sensitive; empty for a word the table does not list.
template <typename Names> constexpr auto enum_named(Names const& names, std::string_view text) {
    using E = std::remove_cvref_t<decltype(std::begin(names)->first)>;
    for (auto const& [value, candidate] : names)
        if (candidate == text)
            return std::optional<E>(value);
    return std::optional<E>();
}

} // namespace quelvarn::core
