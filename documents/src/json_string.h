#pragma once
// JSON string literals written and read without the general JSON writer and reader, for the PDF
// worker's reply: its pages are megabytes of text, which the general reader takes character by
// character at several times the cost of extracting them. Both produce exactly what the general
// writer and reader would, and refuse (so that the caller falls back to them) whatever they would
// have to judge: ill-formed UTF-8, unescaped control characters, bad escapes, lone surrogates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarn::documents::detail {

// Appends `text` with the writer's standard escaping for the inside of a string literal (no quotes
// around it): quote, backslash and the control characters escaped (\b \f \n \r \t, else \u00xx),
// everything else as it is. False, with `out` holding part of it, when `text` is not well-formed UTF-8.
bool append_json_escaped(std::string& out, std::string_view text);

// Reads the literal that starts `json` (at its opening quote) and appends its text to `out`; the
// number of bytes it took. Nothing for a literal the fast path does not take as it stands.
std::optional<std::size_t> read_json_string(std::string_view json, std::string& out);

} // namespace quelvarn::documents::detail
