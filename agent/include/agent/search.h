#pragma once
// The folder search: walks every granted root for one request and returns the matching files with
// their matching lines, bounded in depth, files, bytes, hits and time. It never follows a link,
// skips tool-owned folders, reads files only through the jail's checks and masks secrets in every
// excerpt. Runs on the caller's thread and blocks it; reads the registry only through snapshots and
// its generation; writes nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <agent/grants.h>
#include <agent/search_plan.h>
#include <agent/search_request.h>

namespace quelvarn::agent {

struct SearchLimits {
    std::uint64_t max_depth = 24;              // folder levels below a root
    std::uint64_t max_files = 40000;           // files examined
    std::uint64_t max_file_bytes = 8388608;    // per file
    std::uint64_t max_total_bytes = 268435456; // read in all
    std::uint64_t max_hits = 200;
    std::uint64_t time_limit_ms = 30000;
    std::uint64_t excerpt_chars = 24000; // the character budget of prompts and tool texts
    std::uint64_t matches_per_file = 8;  // clamped, but bounds nothing
    bool include_noisy = false;

    bool operator==(SearchLimits const&) const = default;
};

// The limits of a question run, and the smaller ones of a machine short of memory.
SearchLimits question_run_limits(bool include_noisy = false);
SearchLimits low_memory_limits(bool include_noisy = false);
// Every value held to its range (a limit of 0 files acts as 1, 100 ms as 500, …).
SearchLimits clamp_limits(SearchLimits limits);

struct LineMatch {
    std::string text; // the excerpt after redaction
    std::uint64_t line = 0;
    bool redacted = false;

    bool operator==(LineMatch const&) const = default;
};

struct SearchHit {
    std::optional<std::int64_t> modified_at;
    std::string grant_id;
    std::string relative_path; // components joined by '/'
    std::string name;
    std::string extension;        // lower-case, "" when none
    std::vector<LineMatch> lines; // empty for a match by name only
    std::uint64_t size_bytes = 0;
};

enum class SearchStopReason { Finished, Cancelled, AccessRevoked, FileLimit, ByteLimit, ResultLimit, TimeLimit };

// "finished", "cancelled", "access_revoked", "hit_file_limit", …
std::string_view stop_reason_name(SearchStopReason reason);

struct SearchOutcome {
    std::vector<SearchHit> hits;
    std::uint64_t files_examined = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t millis = 0;
    SearchStopReason stopped_because = SearchStopReason::Finished;
};

inline constexpr std::array<std::string_view, 16> NOISY_FOLDER_NAMES = {
    "node_modules", ".git", "vendor", "dist",        "build", ".next", "target", "coverage",
    ".cache",       ".svn", ".hg",    "__pycache__", ".venv", "venv",  ".idea",  ".DS_Store"};

// True when the search must stop (the question run passes a read of the agent's stop flag).
using CancelTest = std::function<bool()>;

struct SearchCounters {
    std::uint64_t files_examined = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t hits = 0;
};

// The first of: access revoked, cancelled, time, files, bytes, hits; nothing to go on.
std::optional<SearchStopReason> should_stop(GrantRegistry const& registry, std::uint64_t expected_generation,
                                            CancelTest const& cancel, std::chrono::steady_clock::time_point start,
                                            std::uint64_t time_limit_ms, SearchCounters const& counters,
                                            SearchLimits const& limits);

// `expected_generation` is the registry generation read just before the search.
SearchOutcome search_grants(GrantRegistry const& registry, std::uint64_t expected_generation,
                            SearchRequest const& request, SearchLimits const& limits, CancelTest const& cancel);

// A planned search as it went: the walks' outcome with their counters added, and the plan's
// explanation told again when later walks were needed (which term found the files, or that none did).
struct PlannedSearch {
    SearchOutcome outcome;
    std::string explanation;
};

// Called before each walk after the first, with what that walk searches for.
using RetryNotice = std::function<void(SearchRequest const&)>;

// The plan's search; when a guessed term finds nothing (the walk finished), the plan's next guessed
// terms in order, each a walk of its own within `limits`, and, when none finds anything, the first
// term once more as part of a file name.
PlannedSearch search_with_fallback(GrantRegistry const& registry, std::uint64_t expected_generation,
                                   SearchPlan const& plan, SearchLimits const& limits, CancelTest const& cancel,
                                   RetryNotice const& on_retry = {});

// The matching lines of the open file `fd` (at most 50), adding every line's bytes to
// `counters.bytes_read` until `max_total_bytes` is reached; nothing when the file is binary (a zero
// byte in its first 8 KiB) or a read fails. Each line is redacted whole before its excerpt is cut. A
// cancel test that turns true mid-file ends the file early with the lines matched so far (it is asked
// between reads and matching lines).
std::optional<std::vector<LineMatch>> match_file(int fd, SearchRequest const& request, std::uint64_t max_total_bytes,
                                                 SearchCounters& counters, CancelTest const& cancel = {});

bool has_extension(std::string_view extension, std::vector<std::string> const& extensions);

// The name's extension as a hit carries it: after the last '.', none for ".env", ASCII-lower-cased.
std::string file_extension(std::string_view name);

} // namespace quelvarn::agent
