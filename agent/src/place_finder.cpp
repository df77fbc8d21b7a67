/*
 * Implements the place search. The constructor keeps each needle's first and last byte with a case
 * bit. find runs the widest vector scan the processor allows over whole blocks, and a byte-by-byte
 * loop finishes the rest, with is_place confirming every candidate either way. count_line_feeds,
 * which the matcher uses to number lines, sits here beside it.
 */
#include "place_finder.h"

#include <algorithm>
#include <cstring>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include <core/text.h>

namespace quelvarn::agent::detail {

namespace {

// Compares the whole needle at `at`. For a folded needle each buffer byte is lower-cased as ASCII,
// which matches only because folded needles are kept in lower case. The caller has already checked
// that the needle ends by `end`.
bool fits(std::string const& needle, bool fold, char const* at) {
    if (!fold)
        return std::memcmp(at, needle.data(), needle.size()) == 0;
    for (std::size_t index = 0; index < needle.size(); ++index)
        if (core::ascii_lower(at[index]) != needle[index])
            return false;
    return true;
}

#ifdef __x86_64__
// The processor is asked once; the static keeps the answer for every later find.
bool has_wide_vectors() {
    static bool const wide = __builtin_cpu_supports("avx2");
    return wide;
}
#endif

} // namespace

PlaceFinder::PlaceFinder(std::vector<Needle> const& needles, bool any_high_byte)
    : m_any_high_byte(any_high_byte) {
    for (auto const& needle : needles) {
        // Only the lower-case ASCII letters of a folded needle get 0x20, and every other byte must
        // match exactly. For a folded "k" (0x6B), 'K' (0x4B) | 0x20 gives 0x6B, so both cases pass
        // the vector test.
        auto case_bit = [&](char c) -> char { return needle.fold && c >= 'a' && c <= 'z' ? 0x20 : 0; };
        // The first and the last byte: far apart, they rule out more places than two neighbours do.
        auto const last_offset = needle.bytes.size() - 1;
        char const last = needle.bytes[last_offset];
        m_needles.push_back(
            {needle.bytes, needle.fold, needle.bytes[0], case_bit(needle.bytes[0]), last, case_bit(last), last_offset});
        // The largest reach of any needle limits the vector loops, so every needle's tail load
        // stays before `end`.
        m_longest_offset = std::max(m_longest_offset, last_offset);
    }
}

// Confirms a candidate: a high byte, when asked for, or any needle that fits whole between `at`
// and `end`.
bool PlaceFinder::is_place(char const* data, std::size_t at, std::size_t end) const {
    if (m_any_high_byte && (static_cast<unsigned char>(data[at]) & 0x80))
        return true;
    for (auto const& needle : m_needles)
        if (needle.bytes.size() <= end - at && fits(needle.bytes, needle.fold, data + at))
            return true;
    return false;
}

#ifdef __x86_64__
// The two scans below are one loop written for 16 and for 32 positions at a time; a bit is set for
// each position whose first and last bytes fit a string (or that holds a high byte, when asked), and
// only those positions are checked in full. They stay two: AVX2 intrinsics compile only inside a
// function built for AVX2, and GCC's generic vectors, written once, scanned 1.6 times slower.

std::optional<std::size_t> PlaceFinder::scan_16(char const* data, std::size_t& at, std::size_t end) const {
    // Each needle's bytes and bits are spread into every lane once per call. Only the first
    // m_needles.size() of the kVectorNeedles slots are filled and read.
    __m128i first[kVectorNeedles], first_bit[kVectorNeedles], last[kVectorNeedles], last_bit[kVectorNeedles];
    for (std::size_t index = 0; index < m_needles.size(); ++index) {
        first[index] = _mm_set1_epi8(m_needles[index].first);
        first_bit[index] = _mm_set1_epi8(m_needles[index].first_bit);
        last[index] = _mm_set1_epi8(m_needles[index].last);
        last_bit[index] = _mm_set1_epi8(m_needles[index].last_bit);
    }
    // A block is scanned only while its last lane's tail load still ends by `end`. For example,
    // with end 100, a longest offset of 3 and a start of 0, blocks start at 0 to 80. The loop then
    // leaves `at` at 96, and find's byte loop covers 96 to 99.
    for (; at + 16 + m_longest_offset <= end; at += 16) {
        auto const here = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at));
        // The sign bit of a byte of 0x80 or more marks it.
        auto hits = m_any_high_byte ? here : _mm_setzero_si128();
        for (std::size_t index = 0; index < m_needles.size(); ++index) {
            auto const tail =
                _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at + m_needles[index].last_offset));
            // A lane becomes all ones when both its byte and the byte last_offset further on match
            // once the case bits are set. The needles' results are OR-ed together.
            hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(here, first_bit[index]), first[index]),
                                                    _mm_cmpeq_epi8(_mm_or_si128(tail, last_bit[index]), last[index])));
        }
        // Set bits are taken lowest first (bits &= bits - 1 clears each one), so the earliest
        // place in the block is returned; a false candidate is skipped.
        for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits)); bits != 0; bits &= bits - 1) {
            auto const candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
            if (is_place(data, candidate, end))
                return candidate;
        }
    }
    return std::nullopt;
}

// Follows the same steps as scan_16 over 32 lanes. The target attribute lets AVX2 intrinsics
// compile in this function alone, and find calls it only when has_wide_vectors reports AVX2.
__attribute__((target("avx2"))) std::optional<std::size_t> PlaceFinder::scan_32(char const* data, std::size_t& at,
                                                                                std::size_t end) const {
    __m256i first[kVectorNeedles], first_bit[kVectorNeedles], last[kVectorNeedles], last_bit[kVectorNeedles];
    for (std::size_t index = 0; index < m_needles.size(); ++index) {
        first[index] = _mm256_set1_epi8(m_needles[index].first);
        first_bit[index] = _mm256_set1_epi8(m_needles[index].first_bit);
        last[index] = _mm256_set1_epi8(m_needles[index].last);
        last_bit[index] = _mm256_set1_epi8(m_needles[index].last_bit);
    }
    for (; at + 32 + m_longest_offset <= end; at += 32) {
        auto const here = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + at));
        auto hits = m_any_high_byte ? here : _mm256_setzero_si256();
        for (std::size_t index = 0; index < m_needles.size(); ++index) {
            auto const tail =
                _mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + at + m_needles[index].last_offset));
            hits = _mm256_or_si256(
                hits, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(here, first_bit[index]), first[index]),
                                       _mm256_cmpeq_epi8(_mm256_or_si256(tail, last_bit[index]), last[index])));
        }
        for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(hits)); bits != 0; bits &= bits - 1) {
            auto const candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
            if (is_place(data, candidate, end))
                return candidate;
        }
    }
    return std::nullopt;
}
#endif

std::size_t PlaceFinder::find(char const* data, std::size_t from, std::size_t end) const {
    std::size_t at = from;
#ifdef __x86_64__
    // The vector arrays have kVectorNeedles slots, so more needles skip the vector scan. A scan
    // moves `at` past the blocks it has seen, so the byte loop resumes there without rechecking
    // them.
    if (m_needles.size() <= kVectorNeedles) {
        if (auto place = has_wide_vectors() ? scan_32(data, at, end) : scan_16(data, at, end))
            return *place;
    }
#endif
    // Covers the tail after the vector blocks, or every position when no vector scan ran.
    for (; at < end; ++at)
        if (is_place(data, at, end))
            return at;
    return end;
}

std::size_t count_line_feeds(char const* begin, char const* end) {
    std::size_t count = 0;
#ifdef __SSE2__
    // Each byte lane counts its line feeds up to 255, then the lanes are summed.
    auto const line_feed = _mm_set1_epi8('\n');
    while (end - begin >= 16) {
        auto lanes = _mm_setzero_si128();
        // Each lane can count at most 255 before its byte would wrap, so after 255 blocks the
        // lanes are summed and reset.
        for (int step = 0; step < 255 && end - begin >= 16; ++step, begin += 16) {
            auto const here = _mm_loadu_si128(reinterpret_cast<__m128i const*>(begin));
            // The comparison gives 0xFF (-1) for a line feed, so subtracting it adds one to that
            // lane.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(here, line_feed));
        }
        // Summing absolute differences against zero adds each half's eight lanes into 64 bits.
        // With 255 blocks of nothing but line feeds, every lane holds 255, each half 2040 and the
        // count 4080.
        auto const sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    // Covers the bytes left under 16, or all of them without SSE2.
    for (; begin < end; ++begin)
        count += *begin == '\n';
    return count;
}

} // namespace quelvarn::agent::detail
