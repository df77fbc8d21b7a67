#pragma once
// Reading unsigned decimal numbers from process arguments, file names and /proc.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace quelvarn::core {

enum class LeadingPlus { Refused, Allowed };

// The whole text as a number of type T (no sign, no spaces); none when it is empty or does not fit.
template <typename T> std::optional<T> parse_unsigned(std::string_view text, LeadingPlus plus = LeadingPlus::Refused) {
    if (plus == LeadingPlus::Allowed && text.starts_with('+'))
        text.remove_prefix(1);
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace quelvarn::core
