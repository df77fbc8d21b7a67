#pragma once
// How a download reads the complete size of the file, and where a partial answer starts, from the
// response's headers. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelvarn::net {

// Printable ASCII (space to tilde) and tabs only.
bool is_plain_header_text(std::string_view value);

// An optional leading "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_total_number(std::string_view text);

// content-length of a fresh answer: plain header text read as a number, untrimmed.
std::optional<std::uint64_t> total_from_content_length(std::optional<std::string_view> value);

// content-range of a 206 answer: the text after its last "/", trimmed of white space, as a number
// ("*" and anything else unreadable give none).
std::optional<std::uint64_t> total_from_content_range(std::optional<std::string_view> value);

// The first byte a 206 answer holds, from "bytes {first}-{last}/{total}"; none when it does not say.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> value);

} // namespace quelvarn::net
