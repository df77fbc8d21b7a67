#pragma once
// Paging counters and the rates between two samples of them; shared by the Linux layer and the
// macOS readers.

#include <cstdint>
#include <optional>

#include <hardware/hardware_profile.h>

namespace quelvarn::hardware {

// Raw counters of one paging sample: page-outs and swap-outs since boot, and the page size.
struct PagingSample {
    std::optional<std::uint64_t> pageouts;
    std::optional<std::uint64_t> swapouts;
    std::optional<std::uint64_t> page_size;
    bool operator==(PagingSample const&) const = default;
};

// Rates between two samples taken `interval_secs` apart; all unknown when the interval is not positive.
PagingRates paging_rates(PagingSample const& current, PagingSample const& previous, double interval_secs);

} // namespace quelvarn::hardware
