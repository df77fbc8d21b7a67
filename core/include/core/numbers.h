#pragma once
// Reading unsigned decimal numbers from process arguments, file names and /proc; saturating byte sums.

#include <charconv>
#include <cstdint>
#include <limits>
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

// Sums and products of byte counts held at the largest 64-bit value instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

} // namespace quelvarn::core
