#pragma once
// Turns the bytes of a text file into well-formed UTF-8 as they are read. A byte-order mark is a
// declaration: UTF-16 in either byte order is decoded by it, a UTF-8 mark is dropped; anything else
// is read as UTF-8. Ill-formed input becomes U+FFFD, one per maximal ill-formed subpart (UTF-8) or per
// unpaired surrogate or odd final byte (UTF-16).

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvarn::documents::detail {

enum class TextEncoding { Utf8, Utf16LittleEndian, Utf16BigEndian };

struct ByteOrderMark {
    TextEncoding encoding = TextEncoding::Utf8;
    std::size_t length = 0; // bytes of the mark, 0 without one
};

// The mark at the start of a file, given its first bytes (at least three, or the whole file).
ByteOrderMark byte_order_mark(std::string_view start);

class TextDecoder {
public:
    explicit TextDecoder(TextEncoding encoding)
        : m_encoding(encoding) {}

    // The UTF-8 of the leading part of `bytes` that later bytes cannot change (all of it when `last`);
    // `used` is set to its length in bytes, the rest must come again at the front of the next call.
    // The view lives until the next call and may point into `bytes`.
    std::string_view decode(std::string_view bytes, bool last, std::size_t& used);

private:
    std::string_view decode_utf8(std::string_view bytes, std::size_t end);
    std::string_view decode_utf16(std::string_view bytes, std::size_t end, bool last);

    TextEncoding m_encoding;
    std::string m_out;
    std::size_t m_used = 0;
};

} // namespace quelvarn::documents::detail
