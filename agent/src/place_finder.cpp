#include "place_finder.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <core/text.h>

namespace quelvarn::agent::detail {

namespace {

bool fits(std::string const& needle, bool fold, char const* at) {
    if (!fold)
        return std::memcmp(at, needle.data(), needle.size()) == 0;
    for (std::size_t index = 0; index < needle.size(); ++index)
        if (core::ascii_lower(at[index]) != needle[index])
            return false;
    return true;
}

} // namespace

PlaceFinder::PlaceFinder(std::vector<Needle> const& needles, bool any_high_byte)
    : m_any_high_byte(any_high_byte) {
    for (auto const& needle : needles) {
        auto case_bit = [&](char c) -> char { return needle.fold && c >= 'a' && c <= 'z' ? 0x20 : 0; };
        Prepared prepared{needle.bytes, needle.fold, needle.bytes[0], case_bit(needle.bytes[0]), '\xFF', '\xFF'};
        if (needle.bytes.size() > 1) {
            prepared.second = needle.bytes[1];
            prepared.second_bit = case_bit(needle.bytes[1]);
        }
        m_needles.push_back(std::move(prepared));
    }
}

bool PlaceFinder::is_place(char const* data, std::size_t at, std::size_t end) const {
    if (m_any_high_byte && (static_cast<unsigned char>(data[at]) & 0x80))
        return true;
    for (auto const& needle : m_needles)
        if (needle.bytes.size() <= end - at && fits(needle.bytes, needle.fold, data + at))
            return true;
    return false;
}

std::size_t PlaceFinder::find(char const* data, std::size_t from, std::size_t end) const {
    std::size_t at = from;
#ifdef __SSE2__
    // At most four strings are watched (the term, a key boundary, two capitals); more go on below.
    constexpr std::size_t kVectorNeedles = 4;
    __m128i first[kVectorNeedles], first_bit[kVectorNeedles], second[kVectorNeedles], second_bit[kVectorNeedles];
    std::size_t const vector_needles = std::min(m_needles.size(), kVectorNeedles);
    for (std::size_t index = 0; index < vector_needles; ++index) {
        first[index] = _mm_set1_epi8(m_needles[index].first);
        first_bit[index] = _mm_set1_epi8(m_needles[index].first_bit);
        second[index] = _mm_set1_epi8(m_needles[index].second);
        second_bit[index] = _mm_set1_epi8(m_needles[index].second_bit);
    }
    if (m_needles.size() <= kVectorNeedles) {
        for (; at + 17 <= end; at += 16) {
            auto const here = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at));
            auto const next = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at + 1));
            // The sign bit of a byte of 0x80 or more marks it.
            auto hits = m_any_high_byte ? here : _mm_setzero_si128();
            for (std::size_t index = 0; index < vector_needles; ++index)
                hits = _mm_or_si128(
                    hits, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(here, first_bit[index]), first[index]),
                                        _mm_cmpeq_epi8(_mm_or_si128(next, second_bit[index]), second[index])));
            for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits)); bits != 0; bits &= bits - 1) {
                auto const candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
                if (is_place(data, candidate, end))
                    return candidate;
            }
        }
    }
#endif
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
        for (int step = 0; step < 255 && end - begin >= 16; ++step, begin += 16) {
            auto const here = _mm_loadu_si128(reinterpret_cast<__m128i const*>(begin));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(here, line_feed));
        }
        auto const sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; begin < end; ++begin)
        count += *begin == '\n';
    return count;
}

} // namespace quelvarn::agent::detail
