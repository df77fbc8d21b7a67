#pragma once
// Matches one search term against the lines of open files. Lines are examined in place in one read
// buffer: the buffer is searched as a whole for the few places where a line could matter, and only
// the lines that hold one are looked at one by one, through the full path (lossy decode, full
// lower-casing), so the result equals reading every line on its own. The places are a key-block
// boundary ("-----", which moves the private-key state) and, for a term that is ASCII once
// lower-cased, a verified occurrence of the term in either ASCII case or one of the two characters
// whose lower case is ASCII (U+0130, U+212A); any other character above U+007F lower-cases to
// characters above U+007F and cannot take part in such a match. For any other term, every line with
// a byte of 0x80 or more. A file that opens like a PDF is as binary as one with a zero byte in its
// first 8 KiB. A matching line is redacted whole, knowing how the line before it ended (a service
// token's prefix, or a member naming a secret whose value follows), before its excerpt is cut. The
// cancel test is asked before each read and after each matching line; a file left early gives the
// lines matched so far. One matcher per search thread; it keeps its buffer between files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <agent/redaction.h>
#include <agent/search.h>

#include "place_finder.h"

namespace quelvarn::agent::detail {

class LineMatcher {
public:
    explicit LineMatcher(SearchRequest const& request);

    // As match_file. `known_size`, the size the open file had, spares the read that would only find
    // the end.
    std::optional<std::vector<LineMatch>> match(int fd, std::uint64_t max_total_bytes, SearchCounters& counters,
                                                CancelTest const& cancel,
                                                std::optional<std::uint64_t> known_size = std::nullopt);

private:
    enum class Flow { Continue, Stop };
    struct FileScan;

    Flow scan_region(FileScan& scan, std::size_t begin, std::size_t end);
    Flow pass_lines(FileScan& scan, std::size_t begin, std::size_t end);
    Flow examine_line(FileScan& scan, std::size_t begin, std::size_t end);
    // carry_of_line of the line that ends right before `begin`.
    LineCarry carry_before(FileScan const& scan, std::size_t begin) const;

    std::string m_term; // lower-cased unless case-sensitive
    bool m_case_sensitive;
    PlaceFinder m_places;
    // For a term that is ASCII (after lower-casing) and not empty: the term alone, in the raw bytes.
    std::optional<PlaceFinder> m_ascii_term;
    std::vector<char> m_raw;
};

// The excerpt of a line around the match that starts at scalar `match_at`: the whole line up to 400
// characters, else a 400-character window with "…" where text was cut.
std::string excerpt_around(std::string_view line, std::size_t match_at);

struct RedactedExcerpt {
    std::string text;
    bool changed = false; // redaction changed what the excerpt shows
};

// The excerpt of the line redacted as a whole (with `state`, which it moves on), so that no cut falls
// between a secret's name and its value: the window is cut from the redacted line, around the match.
RedactedExcerpt redacted_excerpt(std::string_view line, std::size_t match_at, RedactionState& state);

} // namespace quelvarn::agent::detail
