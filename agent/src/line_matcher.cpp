#include "line_matcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <core/text.h>

namespace quelvarn::agent::detail {

namespace {

constexpr std::size_t kBinaryProbeBytes = 8192;
constexpr std::size_t kInitialBuffer = 65536;
constexpr std::size_t kMaxMatchesPerFile = 50;
constexpr std::size_t kExcerptChars = 400;
constexpr std::size_t kExcerptLead = 200;
constexpr std::string_view kBoundary = "-----";
constexpr std::string_view kEllipsis = "\u2026";

char const* find_bytes(char const* begin, char const* end, std::string_view needle) {
    auto* found = ::memmem(begin, static_cast<std::size_t>(end - begin), needle.data(), needle.size());
    return found ? static_cast<char const*>(found) : end;
}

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

// Lower-cases ASCII letters into `to`; true when some byte is 0x80 or more.
bool lower_ascii(char const* from, char const* end, char* to) {
    unsigned char seen = 0;
    for (; from < end; ++from, ++to) {
        auto c = static_cast<unsigned char>(*from);
        seen |= c;
        *to = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
    }
    return seen & 0x80;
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
    PrivateKeyState key;
    std::vector<LineMatch> matches;
};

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

LineMatcher::LineMatcher(SearchRequest const& request)
    : m_term(request.case_sensitive ? request.content : core::to_lower_full(request.content))
    , m_case_sensitive(request.case_sensitive)
    , m_term_spans_lines(m_term.find('\n') != std::string::npos)
    , m_raw(kInitialBuffer)
    , m_lowered(m_case_sensitive ? 0 : kInitialBuffer) {}

std::optional<std::vector<LineMatch>> LineMatcher::match(int fd, std::uint64_t max_total_bytes,
                                                         SearchCounters& counters,
                                                         std::optional<std::uint64_t> known_size) {
    FileScan scan{max_total_bytes, counters, 0, 0, {}, {}};
    std::uint64_t consumed = 0;
    std::size_t filled = 0;
    bool at_end = false;
    bool probed = false;
    for (;;) {
        if (filled == m_raw.size()) {
            m_raw.resize(m_raw.size() * 2);
            if (!m_case_sensitive)
                m_lowered.resize(m_raw.size());
        }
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
            if (std::memchr(m_raw.data(), 0, std::min(filled, kBinaryProbeBytes)))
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
            scan.line_number +=
                static_cast<std::uint64_t>(std::count(m_raw.data() + scan.counted_to, m_raw.data() + region_end, '\n'));
            std::memmove(m_raw.data(), m_raw.data() + region_end, filled - region_end);
            filled -= region_end;
        }
        if (at_end)
            return std::move(scan.matches);
    }
}

LineMatcher::Flow LineMatcher::scan_region(FileScan& scan, std::size_t begin, std::size_t end) {
    char const* raw = m_raw.data();
    char const* haystack = raw;
    char const* region_end = raw + end;
    bool any_high;
    if (m_case_sensitive) {
        any_high = find_high_byte(raw + begin, region_end) != region_end;
    } else {
        any_high = lower_ascii(raw + begin, region_end, m_lowered.data() + begin);
        haystack = m_lowered.data();
    }
    // Candidates: the term (never across lines when it holds a line feed), a key-block boundary,
    // and any byte that needs the full decode. Each is searched for again only once passed.
    auto next_term = [&](std::size_t from) -> std::size_t {
        if (m_term_spans_lines)
            return end;
        return static_cast<std::size_t>(find_bytes(haystack + from, haystack + end, m_term) - haystack);
    };
    auto next_boundary = [&](std::size_t from) {
        return static_cast<std::size_t>(find_bytes(raw + from, region_end, kBoundary) - raw);
    };
    auto next_high = [&](std::size_t from) {
        return any_high ? static_cast<std::size_t>(find_high_byte(raw + from, region_end) - raw) : end;
    };
    std::size_t term_at = next_term(begin);
    std::size_t boundary_at = next_boundary(begin);
    std::size_t high_at = next_high(begin);
    std::size_t position = begin;
    while (position < end) {
        if (term_at < position)
            term_at = next_term(position);
        if (boundary_at < position)
            boundary_at = next_boundary(position);
        if (high_at < position)
            high_at = next_high(position);
        auto event = std::min({term_at, boundary_at, high_at});
        if (event >= end)
            return pass_lines(scan, position, end);
        auto* line_start = static_cast<char const*>(::memrchr(raw + position, '\n', event - position));
        auto start = line_start ? static_cast<std::size_t>(line_start - raw) + 1 : position;
        if (pass_lines(scan, position, start) == Flow::Stop)
            return Flow::Stop;
        auto* line_end = static_cast<char const*>(std::memchr(raw + event, '\n', end - event));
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
    scan.line_number +=
        static_cast<std::uint64_t>(std::count(m_raw.data() + scan.counted_to, m_raw.data() + begin, '\n') + 1);
    scan.counted_to = end;

    auto raw = strip_line_end(std::string_view(m_raw.data() + begin, end - begin));
    bool ascii = find_high_byte(raw.data(), raw.data() + raw.size()) == raw.data() + raw.size();
    std::string decoded;
    std::string lowered;
    std::string_view text = raw;
    std::string_view haystack = m_case_sensitive ? raw : std::string_view(m_lowered.data() + begin, raw.size());
    if (!ascii) {
        decoded = core::lossy_utf8(raw);
        text = decoded;
        if (!m_case_sensitive)
            lowered = core::to_lower_full(decoded);
        haystack = m_case_sensitive ? text : std::string_view(lowered);
    }
    auto found = haystack.find(m_term);
    if (found == std::string_view::npos) {
        track_private_key(text, scan.key);
        return Flow::Continue;
    }
    auto match_at = ascii ? found : core::scalar_count(haystack.substr(0, found));
    auto excerpt = excerpt_around(text, match_at);
    auto redacted = redact_secrets(excerpt, scan.key);
    bool changed = redacted != excerpt;
    scan.matches.push_back({std::move(redacted), scan.line_number, changed});
    return scan.matches.size() >= kMaxMatchesPerFile ? Flow::Stop : Flow::Continue;
}

} // namespace quelvarn::agent::detail
