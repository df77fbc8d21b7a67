#pragma once
// Number conversions shared by the tool-output and kernel-file readers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace quelvarn::hardware {

// A float turned into a byte count the way a saturating cast does: NaN and negatives give 0.
inline std::uint64_t saturating_u64(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

inline std::optional<std::uint64_t> times(std::optional<std::uint64_t> count, std::uint64_t unit) {
    if (!count)
        return std::nullopt;
    return saturating_mul(*count, unit);
}

} // namespace quelvarn::hardware
