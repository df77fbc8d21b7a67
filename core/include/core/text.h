#pragma once
// Unicode text helpers: lengths count scalar values and white space is Unicode's White_Space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::core {

// Number of Unicode scalar values; each ill-formed byte sequence counts as one U+FFFD.
std::size_t scalar_count(std::string_view utf8);

// The first `count` scalar values (the whole text when it is shorter).
std::string_view first_scalars(std::string_view utf8, std::size_t count);

// Outside input quoted inside an error text (a tag name, a key, an argument, a value): its first
// `limit` scalar values, followed by "…" when it was longer, so that a hostile file or caller cannot
// make a refusal megabytes long.
inline constexpr std::size_t kExcerptScalars = 200;
std::string excerpt(std::string_view utf8, std::size_t limit = kExcerptScalars);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal ill-formed subpart.
std::string lossy_utf8(std::string_view bytes);

bool is_white_space(char32_t scalar);
// Letters and digits of any script: the Alphabetic property, or a decimal, letter or other number.
bool is_alphanumeric(char32_t scalar);

// Each scalar for which `keep` is false, and each ill-formed subpart, becomes `replacement`.
std::string replace_scalars(std::string_view utf8, bool (*keep)(char32_t scalar), std::string_view replacement);
std::string_view trim_white_space(std::string_view utf8);

// A to Z lowered, every other byte unchanged (header names, URL schemes, file extensions). Locale-free,
// unlike std::tolower, and safe on each byte of UTF-8 text: no byte of a multi-byte sequence is ASCII.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// Byte-wise equality where ASCII letters match either case (hexadecimal digests, for example).
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);
// An address with its scheme (letters, digits, "+", "-", "." before the first ":") in lower case, since
// schemes are case-insensitive; anything else unchanged.
std::string lower_case_url_scheme(std::string_view url);

// A backslash before each double quote and backslash, for a value written between double quotes.
std::string escape_quotes(std::string_view text);
// A value between a matching pair of double or single quotes without them (os-release's `KEY="value"`);
// any other value unchanged.
std::string_view strip_matching_quotes(std::string_view value);

// The text cut at each line feed, the line feeds dropped; a final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The scalar that starts at `offset`, which moves past it (past one maximal ill-formed subpart, giving
// nothing, when the bytes there are not well-formed). `offset` must be below the text's size.
std::optional<char32_t> next_scalar(std::string_view utf8, std::size_t& offset);

// Unicode character properties.
bool is_letter(char32_t scalar);            // general category L
bool is_decimal_digit(char32_t scalar);     // general category Nd
bool is_upper_case_letter(char32_t scalar); // Lu
bool is_lower_case_letter(char32_t scalar); // Ll

// What escape_control_characters does with line feeds and tabs: a value that must stay on its line
// (a name, a path) escapes them; a text with lines of its own (a document) keeps them.
enum class LineBreaks { Escape, Keep };

// Control characters (U+0000-U+001F, U+007F-U+009F) written as \n, \r, \t or \u00XX, so that
// untrusted text cannot break a line or drive a terminal; ill-formed bytes become U+FFFD. The forms
// are JSON's own escapes, so JSON text stays valid JSON of the same value.
std::string escape_control_characters(std::string_view utf8, LineBreaks line_breaks = LineBreaks::Escape);

// Full Unicode lower-casing (one scalar may become several), independent of locale.
std::string to_lower_full(std::string_view utf8);

} // namespace quelvarn::core
