#pragma once
// Byte counts that stop at the largest value instead of wrapping: an absurd header or size stays absurd.

#include <cstdint>

namespace quelvarn::models {

inline std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
    std::uint64_t sum;
    return __builtin_add_overflow(left, right, &sum) ? UINT64_MAX : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t left, std::uint64_t right) {
    std::uint64_t product;
    return __builtin_mul_overflow(left, right, &product) ? UINT64_MAX : product;
}

} // namespace quelvarn::models
