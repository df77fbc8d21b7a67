/*
 * Holds fixed limit presets, the clamping that bounds any limits a caller passes, the stop test a
 * search runs between steps, the stop reason names and the extension helpers.
 */
#include <agent/search.h>

#include <algorithm>

#include <core/text.h>

namespace quelvarn::agent {

// The two presets differ only in their second, fourth and seventh values; include_noisy is passed
// through as given.
SearchLimits question_run_limits(bool include_noisy) {
    return {24, 40000, 8388608, 268435456, 200, 30000, 24000, 8, include_noisy};
}

SearchLimits low_memory_limits(bool include_noisy) {
    return {24, 15000, 8388608, 67108864, 200, 30000, 12000, 8, include_noisy};
}

// Every numeric field is forced into a range, so a zero or a huge request still gives a bounded
// search: max_depth 0 becomes 1 and matches_per_file 100 becomes 24. include_noisy is left
// untouched.
SearchLimits clamp_limits(SearchLimits limits) {
    limits.max_depth = std::clamp<std::uint64_t>(limits.max_depth, 1, 64);
    limits.max_files = std::clamp<std::uint64_t>(limits.max_files, 1, 500000);
    limits.max_file_bytes = std::clamp<std::uint64_t>(limits.max_file_bytes, 1024, 268435456);
    limits.max_total_bytes = std::clamp<std::uint64_t>(limits.max_total_bytes, 65536, 4294967296);
    limits.max_hits = std::clamp<std::uint64_t>(limits.max_hits, 1, 2000);
    limits.time_limit_ms = std::clamp<std::uint64_t>(limits.time_limit_ms, 500, 300000);
    limits.excerpt_chars = std::clamp<std::uint64_t>(limits.excerpt_chars, 500, 200000);
    limits.matches_per_file = std::clamp<std::uint64_t>(limits.matches_per_file, 1, 24);
    return limits;
}

std::string_view stop_reason_name(SearchStopReason reason) {
    switch (reason) {
    case SearchStopReason::Finished:
        return "finished";
    case SearchStopReason::Cancelled:
        return "cancelled";
    case SearchStopReason::AccessRevoked:
        return "access_revoked";
    case SearchStopReason::FileLimit:
        return "hit_file_limit";
    case SearchStopReason::ByteLimit:
        return "hit_byte_limit";
    case SearchStopReason::ResultLimit:
        return "hit_result_limit";
    case SearchStopReason::TimeLimit:
        return "hit_time_limit";
    }
    // Reached only for a value outside the named cases.
    return "finished";
}

// The checks run in a fixed order, so when several hold the first wins: revocation, cancellation,
// time, files, bytes, then hits. Every bound uses >=, so max_files 1 stops as soon as one file has
// been examined.
std::optional<SearchStopReason> should_stop(GrantRegistry const& registry, std::uint64_t expected_generation,
                                            CancelTest const& cancel, std::chrono::steady_clock::time_point start,
                                            std::uint64_t time_limit_ms, SearchCounters const& counters,
                                            SearchLimits const& limits) {
    if (registry.generation() != expected_generation)
        return SearchStopReason::AccessRevoked;
    // An empty cancel test never cancels.
    if (cancel && cancel())
        return SearchStopReason::Cancelled;
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= std::chrono::milliseconds(time_limit_ms))
        return SearchStopReason::TimeLimit;
    if (counters.files_examined >= limits.max_files)
        return SearchStopReason::FileLimit;
    if (counters.bytes_read >= limits.max_total_bytes)
        return SearchStopReason::ByteLimit;
    if (counters.hits >= limits.max_hits)
        return SearchStopReason::ResultLimit;
    return std::nullopt;
}

bool has_extension(std::string_view extension, std::vector<std::string> const& extensions) {
    // Exact and case-sensitive.
    return std::ranges::find(extensions, extension) != extensions.end();
}

// Returns the text after the last dot, with ASCII letters lowered: "a.tar.GZ" gives "gz", while a
// name with no dot, a leading dot only (".bashrc") or a trailing dot gives an empty string.
std::string file_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return core::ascii_lower(name.substr(dot + 1));
}

} // namespace quelvarn::agent
