#include "line_matcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <core/text.h>

#include "binary_files.h"

namespace quelvarn::agent::detail {

namespace {

constexpr std::size_t kInitialBuffer = 65536;
constexpr std::size_t kMaxMatchesPerFile = 50;
constexpr std::size_t kExcerptChars = 400;
constexpr std::size_t kExcerptLead = 200;
constexpr std::string_view kBoundary = "-----";
// U+0130 and U+212A in UTF-8: their lower case is ASCII ("i" and a combining dot, "k").
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
constexpr std::string_view kEllipsis = "\u2026";

char const* find_high_byte(char const* begin, char const* end) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    auto* at = begin;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        if (word & high_bits)
            break;
    }
    while (at < end && !(static_cast<unsigned char>(*at) & 0x80))
        ++at;
    return at;
}

bool is_ascii(std::string_view text) {
    return find_high_byte(text.data(), text.data() + text.size()) == text.data() + text.size();
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

} // namespace

struct LineMatcher::FileScan {
    std::uint64_t max_total_bytes;
    SearchCounters& counters;
    std::uint64_t line_number = 0;
    std::size_t counted_to = 0; // lines before this buffer offset are in line_number
    RedactionState key;
    LineCarry carried; // of the last line before the buffer's start
    std::vector<LineMatch> matches;
    CancelTest const* cancel = nullptr;
};

RedactedExcerpt redacted_excerpt(std::string_view line, std::size_t match_at, RedactionState& state) {
    // Where the match stands once the line is redacted: as far in as the text before it reaches once
    // redacted itself (a secret cut short there is masked all the same).
    auto before_state = state;
    auto const before = redact_secrets(core::first_scalars(line, match_at), before_state);
    auto const shown = redact_secrets(line, state);
    auto const shown_at = std::min(core::scalar_count(before), core::scalar_count(shown));
    auto text = excerpt_around(shown, shown_at);
    bool const changed = shown != line && text != excerpt_around(line, match_at);
    return {std::move(text), changed};
}

std::string excerpt_around(std::string_view line, std::size_t match_at) {
    auto length = core::scalar_count(line);
    if (length <= kExcerptChars)
        return std::string(line);
    auto start = match_at >= kExcerptLead ? match_at - kExcerptLead : 0;
    auto rest = line.substr(core::first_scalars(line, start).size());
    auto window = core::first_scalars(rest, kExcerptChars);
    std::string excerpt;
    if (match_at > kExcerptLead)
        excerpt += kEllipsis;
    excerpt += window;
    if (start + kExcerptChars < length)
        excerpt += kEllipsis;
    return excerpt;
}

namespace {

std::vector<PlaceFinder::Needle> term_needle(std::string const& term, bool case_sensitive) {
    return {{term, !case_sensitive}};
}

// The places that need a line's full examination (see the header).
PlaceFinder places_for(std::string const& term, bool case_sensitive) {
    std::vector<PlaceFinder::Needle> needles = {{std::string(kBoundary), false}};
    // An empty term never asks the finder (every line is a place), and a finder cannot look for it.
    if (term.empty() || term.find('\n') != std::string::npos) // no line can hold a line end
        return PlaceFinder(needles, false);
    if (!is_ascii(term))
        return PlaceFinder(needles, true);
    needles.push_back({term, !case_sensitive});
    // "i" and a combining dot, or "k", in a line lower-cased in full.
    if (!case_sensitive && term.find_first_of("ik") != std::string::npos) {
        needles.push_back({std::string(kCapitalIWithDot), false});
        needles.push_back({std::string(kKelvinSign), false});
    }
    return PlaceFinder(needles, false);
}

} // namespace

LineMatcher::LineMatcher(SearchRequest const& request)
    : m_term(request.case_sensitive ? request.content : core::to_lower_full(request.content))
    , m_case_sensitive(request.case_sensitive)
    , m_places(places_for(m_term, m_case_sensitive))
    , m_raw(kInitialBuffer) {
    if (!m_term.empty() && is_ascii(m_term))
        m_ascii_term.emplace(term_needle(m_term, m_case_sensitive), false);
}

std::optional<std::vector<LineMatch>> LineMatcher::match(int fd, std::uint64_t max_total_bytes,
                                                         SearchCounters& counters, CancelTest const& cancel,
                                                         std::optional<std::uint64_t> known_size) {
    FileScan scan{max_total_bytes, counters, 0, 0, {}, {}, {}, cancel ? &cancel : nullptr};
    std::uint64_t consumed = 0;
    std::size_t filled = 0;
    bool at_end = false;
    bool probed = false;
    for (;;) {
        if (scan.cancel && (*scan.cancel)())
            return std::move(scan.matches);
        if (filled == m_raw.size())
            m_raw.resize(m_raw.size() * 2);
        auto wanted = m_raw.size() - filled;
        auto got = ::read(fd, m_raw.data() + filled, wanted);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
        consumed += static_cast<std::uint64_t>(got);
        // A short read that brings the whole known size is the end as surely as a read of nothing.
        at_end = got == 0 || (static_cast<std::size_t>(got) < wanted && known_size == consumed);
        if (!probed) {
            if (filled < kBinaryProbeBytes && !at_end)
                continue;
            probed = true;
            if (looks_binary(std::string_view(m_raw.data(), std::min(filled, kBinaryProbeBytes))))
                return std::nullopt;
        }
        // Complete lines now; the last, unterminated line only at the end of the file.
        std::size_t region_end = filled;
        if (!at_end) {
            auto* last = static_cast<char const*>(::memrchr(m_raw.data(), '\n', filled));
            region_end = last ? static_cast<std::size_t>(last - m_raw.data()) + 1 : 0;
        }
        if (region_end > 0) {
            scan.counted_to = 0;
            if (scan_region(scan, 0, region_end) == Flow::Stop)
                return std::move(scan.matches);
            if (at_end)
                return std::move(scan.matches);
            // The buffer moves on: lines not yet numbered are counted before they leave it.
            scan.line_number += count_line_feeds(m_raw.data() + scan.counted_to, m_raw.data() + region_end);
            scan.carried = carry_before(scan, region_end);
            std::memmove(m_raw.data(), m_raw.data() + region_end, filled - region_end);
            filled -= region_end;
        }
        if (at_end)
            return std::move(scan.matches);
    }
}

LineMatcher::Flow LineMatcher::scan_region(FileScan& scan, std::size_t begin, std::size_t end) {
    char const* raw = m_raw.data();
    std::size_t position = begin;
    while (position < end) {
        // An empty term is in every line.
        auto place = m_term.empty() ? position : m_places.find(raw, position, end);
        if (place >= end)
            return pass_lines(scan, position, end);
        auto* line_start = static_cast<char const*>(::memrchr(raw + position, '\n', place - position));
        auto start = line_start ? static_cast<std::size_t>(line_start - raw) + 1 : position;
        if (pass_lines(scan, position, start) == Flow::Stop)
            return Flow::Stop;
        auto* line_end = static_cast<char const*>(std::memchr(raw + place, '\n', end - place));
        auto stop = line_end ? static_cast<std::size_t>(line_end - raw) + 1 : end;
        if (examine_line(scan, start, stop) == Flow::Stop)
            return Flow::Stop;
        position = stop;
    }
    return Flow::Continue;
}

// Whole lines that hold no candidate: only their bytes count, until the total limit is reached.
LineMatcher::Flow LineMatcher::pass_lines(FileScan& scan, std::size_t begin, std::size_t end) {
    if (begin == end)
        return Flow::Continue;
    auto& bytes_read = scan.counters.bytes_read;
    auto remaining = scan.max_total_bytes > bytes_read ? scan.max_total_bytes - bytes_read : 0;
    if (end - begin < remaining) {
        bytes_read += end - begin;
        return Flow::Continue;
    }
    // The line holding the byte that reaches the limit is the last one read.
    auto crossing = begin + static_cast<std::size_t>(remaining == 0 ? 0 : remaining - 1);
    auto* line_end = static_cast<char const*>(std::memchr(m_raw.data() + crossing, '\n', end - crossing));
    bytes_read += (line_end ? static_cast<std::size_t>(line_end - m_raw.data()) + 1 : end) - begin;
    return Flow::Stop;
}

LineMatcher::Flow LineMatcher::examine_line(FileScan& scan, std::size_t begin, std::size_t end) {
    scan.counters.bytes_read += end - begin;
    if (scan.counters.bytes_read >= scan.max_total_bytes)
        return Flow::Stop;
    scan.line_number += count_line_feeds(m_raw.data() + scan.counted_to, m_raw.data() + begin) + 1;
    scan.counted_to = end;

    auto raw = strip_line_end(std::string_view(m_raw.data() + begin, end - begin));
    std::string decoded;
    std::string_view text = raw;
    std::size_t found = std::string_view::npos;
    std::size_t match_at = 0;
    if (is_ascii(raw)) {
        // Lower-casing ASCII gives ASCII: only an ASCII term can be in such a line.
        if (m_term.empty())
            found = 0;
        else if (auto at = m_ascii_term ? m_ascii_term->find(raw.data(), 0, raw.size()) : raw.size(); at < raw.size())
            found = at;
        match_at = found;
    } else {
        decoded = core::lossy_utf8(raw);
        text = decoded;
        auto const lowered = m_case_sensitive ? std::string() : core::to_lower_full(decoded);
        std::string_view const haystack = m_case_sensitive ? text : std::string_view(lowered);
        found = haystack.find(m_term);
        if (found != std::string_view::npos)
            match_at = core::scalar_count(haystack.substr(0, found));
    }
    if (found == std::string_view::npos) {
        track_secret_state(text, scan.key);
        return Flow::Continue;
    }
    scan.key.carry = carry_before(scan, begin);
    auto const excerpt = redacted_excerpt(text, match_at, scan.key);
    scan.matches.push_back({excerpt.text, scan.line_number, excerpt.changed});
    if (scan.cancel && (*scan.cancel)())
        return Flow::Stop;
    return scan.matches.size() >= kMaxMatchesPerFile ? Flow::Stop : Flow::Continue;
}

LineCarry LineMatcher::carry_before(FileScan const& scan, std::size_t begin) const {
    if (begin == 0)
        return scan.carried;
    // The line's own end is dropped; looking back from there stops at the line feed before the line.
    std::string_view before(m_raw.data(), begin - 1);
    if (before.ends_with('\r'))
        before.remove_suffix(1);
    return carry_of_line(before);
}

} // namespace quelvarn::agent::detail
