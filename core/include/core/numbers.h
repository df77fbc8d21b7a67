#pragma once
// Byte units; reading unsigned decimal numbers from process arguments, file names and /proc; saturating
// arithmetic.

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace quelvarn::core {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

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

// Sums and products of byte counts held at the largest 64-bit value instead of wrapping, so an absurd
// header or size stays absurd; differences held at 0.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
inline std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (auto factor : factors)
        product = saturating_mul(product, factor);
    return product;
}

// A count narrowed to 32 bits, held at the largest 32-bit value.
inline std::uint32_t saturating_u32(std::uint64_t value) {
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}
// A float turned into a count the way a saturating cast does: NaN and negatives give 0, values past
// the 64-bit range the largest value.
inline std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

} // namespace quelvarn::core
