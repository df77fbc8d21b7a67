/*
 * Splits UTF-8 text into words. split_tokens walks the text one scalar at a time through decode_at
 * and cuts at Unicode white space or at any ASCII character listed in extra_separators. It returns
 * views into the input, so the input must outlive them, and drops empty pieces. Invalid bytes
 * decode as U+FFFD one byte at a time, so they stay inside words.
 */
#include "tokens.h"

#include <core/text.h>

namespace quelvarn::llama {

namespace {

// The scalar starting at `at` and its length in bytes; an invalid sequence is one byte, decoded as U+FFFD.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or any other byte gives 0 and is rejected below.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || at + length > text.size() || !core::is_valid_utf8(text.substr(at, length)))
        return {U'\uFFFD', 1};
    if (length == 1)
        return {byte, 1};
    // Keeps the lead byte's payload bits (for length 3 the mask is 0xFF >> 4 = 0x0F); each
    // continuation byte then adds its low six bits.
    char32_t scalar = byte & (0xFF >> (length + 1));
    for (std::size_t index = 1; index < length; ++index)
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[at + index]) & 0x3F);
    return {scalar, length};
}

} // namespace

std::vector<std::string_view> split_tokens(std::string_view utf8, std::string_view extra_separators) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < utf8.size()) {
        auto [scalar, length] = decode_at(utf8, at);
        bool separator = core::is_white_space(scalar) ||
                         (scalar < 0x80 && extra_separators.find(static_cast<char>(scalar)) != std::string_view::npos);
        if (separator) {
            if (at > start)
                tokens.push_back(utf8.substr(start, at - start));
            // Skips the separator; back-to-back separators give no empty piece, because at equals
            // start.
            start = at + length;
        }
        at += length;
    }
    if (at > start)
        tokens.push_back(utf8.substr(start, at - start));
    return tokens;
}

} // namespace quelvarn::llama
