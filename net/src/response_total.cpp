/*
 * Reads a file's total size and a partial answer's start offset from Content-Length and
 * Content-Range values. Each reader first rejects an absent value or one holding bytes other than
 * tab and printable ASCII. Any value it cannot read gives nullopt rather than an error.
 */
#include <net/response_total.h>

#include <core/numbers.h>

namespace quelvarn::net {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// Only tab and 0x20 to 0x7E are accepted, so a CR, LF, DEL or any higher byte fails the whole
// value.
bool is_plain_header_text(std::string_view value) {
    for (char c : value)
        if (c != '\t' && (c < ' ' || c > '~'))
            return false;
    return true;
}

// A single leading '+' is dropped; a second one is passed to parse_unsigned unchanged.
std::optional<std::uint64_t> parse_total_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return core::parse_unsigned<std::uint64_t>(text);
}

// Content-Length is not trimmed, so surrounding blanks reach parse_unsigned as they are.
std::optional<std::uint64_t> total_from_content_length(std::optional<std::string_view> value) {
    if (!value || !is_plain_header_text(*value))
        return std::nullopt;
    return parse_total_number(*value);
}

std::optional<std::uint64_t> total_from_content_range(std::optional<std::string_view> value) {
    if (!value || !is_plain_header_text(*value))
        return std::nullopt;
    // rfind takes the part after the last slash, so "bytes 0-1/1/2" gives 2, while an unknown
    // total "*" gives nullopt.
    auto slash = value->rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return parse_total_number(trim_blanks(value->substr(slash + 1)));
}

std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value) {
    if (!value || !is_plain_header_text(*value))
        return std::nullopt;
    auto text = trim_blanks(*value);
    if (!text.starts_with("bytes"))
        return std::nullopt;
    text = trim_blanks(text.substr(5));
    auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    return core::parse_unsigned<std::uint64_t>(text.substr(0, dash));
}

} // namespace quelvarn::net
