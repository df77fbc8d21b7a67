/*
 * Decodes a file's bytes to UTF-8 one chunk at a time. byte_order_mark picks the encoding from the
 * leading bytes. TextDecoder::decode holds back the last three bytes of a chunk unless it is the
 * last one, then hands the rest to the UTF-8 or UTF-16 path. Both paths record how far they got in
 * m_used, and decode reports it through `used`. The returned view points either into the input or
 * into m_out, which the next call overwrites.
 */
#include "text_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/utf8.h>

#include "utf8_scalars.h"

namespace quelvarn::documents::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The longest UTF-8 sequence, and the longest UTF-16 one (a surrogate pair), in bytes.
constexpr std::size_t kLongestScalar = 4;

// The caller must guarantee eight readable bytes; memcpy avoids any alignment need, and a set high
// bit in any byte means a non-ASCII byte.
bool eight_ascii_bytes(char const* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return (word & 0x8080808080808080ULL) == 0;
}

} // namespace

// No prefix of one mark is another, so the order of checks does not matter; with no mark the
// default is UTF-8 with length 0.
ByteOrderMark byte_order_mark(std::string_view start) {
    if (start.starts_with("\xEF\xBB\xBF"))
        return {TextEncoding::Utf8, 3};
    if (start.starts_with("\xFF\xFE"))
        return {TextEncoding::Utf16LittleEndian, 2};
    if (start.starts_with("\xFE\xFF"))
        return {TextEncoding::Utf16BigEndian, 2};
    return {};
}

std::string_view TextDecoder::decode(std::string_view bytes, bool last, std::size_t& used) {
    // A scalar that starts before `end` has all its bytes in view; the ones after may continue later.
    auto const end = last ? bytes.size() : bytes.size() - std::min(bytes.size(), kLongestScalar - 1);
    auto const text = m_encoding == TextEncoding::Utf8 ? decode_utf8(bytes, end) : decode_utf16(bytes, end, last);
    used = m_used;
    return text;
}

// Well-formed stretches are handed on in place; only text with ill-formed bytes is copied.
std::string_view TextDecoder::decode_utf8(std::string_view bytes, std::size_t end) {
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    bool copied = false;
    std::size_t kept_from = 0;
    std::size_t offset = 0;
    while (offset < end) {
        // Fast path over runs of ASCII, which need no checking or copying.
        while (offset + 8 <= end && eight_ascii_bytes(bytes.data() + offset))
            offset += 8;
        if (offset >= end)
            break;
        if (data[offset] < 0x80) {
            ++offset;
            continue;
        }
        std::int32_t length = 0;
        UChar32 scalar;
        // The limit lets a scalar that starts before `end` read its continuation bytes past `end`.
        // `length` advances past the scalar or past the ill-formed bytes ICU consumed; a negative
        // scalar marks them ill-formed.
        U8_NEXT(data + offset, length, static_cast<std::int32_t>(std::min(kLongestScalar, bytes.size() - offset)),
                scalar);
        if (scalar < 0) {
            // m_out still holds the previous call's output until the first bad sequence of this
            // call.
            if (!copied)
                m_out.clear();
            m_out.append(bytes.substr(kept_from, offset - kept_from));
            m_out.append(kReplacement);
            copied = true;
            kept_from = offset + static_cast<std::size_t>(length);
        }
        offset += static_cast<std::size_t>(length);
    }
    // May exceed `end` when the last scalar straddled it; the caller resends bytes from here on.
    m_used = offset;
    if (!copied)
        return bytes.substr(0, offset);
    m_out.append(bytes.substr(kept_from, offset - kept_from));
    return m_out;
}

// Always copies into m_out, since every UTF-16 unit is rewritten as UTF-8.
std::string_view TextDecoder::decode_utf16(std::string_view bytes, std::size_t end, bool last) {
    auto const* data = reinterpret_cast<std::uint8_t const*>(bytes.data());
    bool const little = m_encoding == TextEncoding::Utf16LittleEndian;
    auto unit_at = [&](std::size_t offset) -> char32_t {
        // Example: the bytes 0x41 0x00 give 0x0041 when little-endian and 0x4100 when big-endian.
        return little ? data[offset] | (data[offset + 1] << 8) : (data[offset] << 8) | data[offset + 1];
    };
    m_out.clear();
    std::size_t offset = 0;
    // A unit must be whole. When not last, the three held-back bytes guarantee that a high
    // surrogate before `end` has its partner in view.
    while (offset < end && offset + 2 <= bytes.size()) {
        auto const unit = unit_at(offset);
        offset += 2;
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(m_out, unit);
        } else if (unit <= 0xDBFF && offset + 2 <= bytes.size() && unit_at(offset) >= 0xDC00 &&
                   unit_at(offset) <= 0xDFFF) {
            // Example: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(m_out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(offset) - 0xDC00));
            offset += 2;
        } else {
            // A lone low surrogate, or a high surrogate not followed by a low one; only the one
            // unit is consumed, so the next unit is decoded on its own.
            append_utf8(m_out, kReplacementCharacter);
        }
    }
    // Only the last chunk may end with a single leftover byte; otherwise that byte waits for the
    // next call.
    if (last && offset < bytes.size()) { // an odd byte at the end
        append_utf8(m_out, kReplacementCharacter);
        offset = bytes.size();
    }
    m_used = offset;
    return m_out;
}

} // namespace quelvarn::documents::detail
