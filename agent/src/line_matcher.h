#pragma once
// Matches one search term against the lines of open files. Lines are examined in place in the read
// buffer: the buffer is ASCII-lower-cased once into a second buffer and searched as a whole, and only
// lines that hold a candidate, a key-block boundary ("-----") or a byte of 0x80 or more are looked at
// one by one; such lines take the full path (lossy decode, full lower-casing), so the result equals
// reading every line on its own. One matcher per search thread; it keeps its buffers between files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <agent/redaction.h>
#include <agent/search.h>

namespace quelvarn::agent::detail {

class LineMatcher {
public:
    explicit LineMatcher(SearchRequest const& request);

    // As match_file. `known_size`, the size the open file had, spares the read that would only find
    // the end.
    std::optional<std::vector<LineMatch>> match(int fd, std::uint64_t max_total_bytes, SearchCounters& counters,
                                                std::optional<std::uint64_t> known_size = std::nullopt);

private:
    enum class Flow { Continue, Stop };
    struct FileScan;

    Flow scan_region(FileScan& scan, std::size_t begin, std::size_t end);
    Flow pass_lines(FileScan& scan, std::size_t begin, std::size_t end);
    Flow examine_line(FileScan& scan, std::size_t begin, std::size_t end);

    std::string m_term;
    bool m_case_sensitive;
    bool m_term_spans_lines;
    std::vector<char> m_raw;
    std::vector<char> m_lowered;
};

// The excerpt of a line around the match that starts at scalar `match_at`: the whole line up to 400
// characters, else a 400-character window with "…" where text was cut.
std::string excerpt_around(std::string_view line, std::size_t match_at);

} // namespace quelvarn::agent::detail
