#pragma once
// Sizing text by the density (tokens per unit of weight) that the model's tokenizer measured on it.

#include <algorithm>
#include <cstdint>

namespace quelvarn::documents::detail {

// Rounds of measuring and cutting again; each asks the counter a bounded number of times.
inline constexpr int kMaxMeasureRounds = 4;
// Cut a little under the measured density, so that the next measure usually fits at once.
inline constexpr double kDensityMargin = 0.95;

// A weight that holds about `room` tokens at the density `tokens` / `weight`, a little under it, and
// always below `current` so that measuring again makes progress; 0 when `current` is 0.
inline std::uint64_t weight_for_room(std::uint64_t current, std::uint64_t weight, std::uint64_t tokens,
                                     std::uint64_t room) {
    if (current == 0)
        return 0;
    if (weight == 0 || tokens == 0)
        return current - 1;
    auto const fitting =
        static_cast<double>(room) * static_cast<double>(weight) / static_cast<double>(tokens) * kDensityMargin;
    return std::min(static_cast<std::uint64_t>(fitting), current - 1);
}

} // namespace quelvarn::documents::detail
