/*
 * Tests that saturating arithmetic on unsigned 64-bit counts clamps at 0 and at the maximum
 * instead of wrapping. It also tests that turning a double into a count behaves like a saturating
 * cast.
 */
#include <core/numbers.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace quelvarn::core;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

} // namespace

// Each operation at its edge: the exact result where it fits, the bound where it would wrap.
TEST(Saturating, HoldsAtTheBounds) {
    EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
    EXPECT_EQ(saturating_add(kMax, 1), kMax);
    // 2^32 times 2^31 is 2^63 and fits; the next line's 2^32 times 2^32 is 2^64 and clamps to
    // kMax.
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
    EXPECT_EQ(saturating_mul(kMax, 0), 0u);
    EXPECT_EQ(saturating_sub(5, 3), 2u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
    // The empty product is 1, the multiplicative identity.
    EXPECT_EQ(saturating_product({}), 1u);
    EXPECT_EQ(saturating_product({2, 3, 7}), 42u);
    // kMax times 2 saturates first, yet the trailing 0 still gives 0, so a saturated product does
    // not stick.
    EXPECT_EQ(saturating_product({kMax, 2, 0}), 0u);
    // 2^40 times 2^40 is 2^80, past 64 bits, so the result clamps even though the last factor is
    // 1.
    EXPECT_EQ(saturating_product({std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1}), kMax);
    EXPECT_EQ(saturating_u32(kMax32), kMax32);
    EXPECT_EQ(saturating_u32(std::uint64_t{kMax32} + 1), kMax32);
    EXPECT_EQ(saturating_u32(7), 7u);
}

TEST(Saturating, FloatsBecomeCountsLikeASaturatingCast) {
    struct Case {
        double value;
        std::uint64_t want;
    };
    // NaN and negatives give 0, 2.9 truncates to 2, 2^53 converts exactly, and 2^64 and infinity
    // clamp to kMax.
    Case const cases[] = {
        {std::nan(""), 0},
        {-1.0, 0},
        {0.0, 0},
        {2.9, 2},
        {9007199254740992.0, 9007199254740992u},
        {18446744073709551616.0, kMax},
        {std::numeric_limits<double>::infinity(), kMax},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(saturating_u64(c.value), c.want);
    }
}
