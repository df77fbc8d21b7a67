/*
 * Turns two cumulative paging counter samples, and the seconds between them, into per-second
 * page-out and swap-out rates.
 */
#include <hardware/paging.h>

namespace quelvarn::hardware {

PagingRates paging_rates(PagingSample const& current, PagingSample const& previous, double interval_secs) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative
    // intervals.
    if (!(interval_secs > 0.0))
        return {};
    auto rate = [&](std::optional<std::uint64_t> now, std::optional<std::uint64_t> before) -> std::optional<double> {
        // A missing counter, or one lower than before, gives no rate.
        if (!now || !before || *now < *before)
            return std::nullopt;
        return static_cast<double>(*now - *before) / interval_secs;
    };
    return PagingRates{
        .pageouts_per_sec = rate(current.pageouts, previous.pageouts),
        .swapouts_per_sec = rate(current.swapouts, previous.swapouts),
        .interval_secs = interval_secs,
        .page_size_bytes = current.page_size ? current.page_size : previous.page_size,
    };
}

} // namespace quelvarn::hardware
