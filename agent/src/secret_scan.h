#pragma once
// What the secret shapes share: a part of a line and its replacement, the walk that applies them in
// turn, the quoted texts and blanks they step over, and how a value is masked. Pure.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <agent/redaction.h>

#include "ascii.h"

namespace quelvarn::agent::detail {

inline constexpr std::size_t npos = std::string_view::npos;
inline constexpr std::string_view kTrailingPunctuation = "\"'),;";

inline bool is_quote(char c) {
    return c == '"' || c == '\'';
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether `c` can be part of a name (a key, a header, a variable). A secret's name after any other
// character (a blank, punctuation, a diff's '+', a tag's '>') is a name of its own.
inline bool can_belong_to_name(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '$';
}

// Whether the '=' at `at` is part of a comparison (==, !=, ===, !==, <=, >=), which assigns nothing.
inline bool is_comparison(std::string_view line, std::size_t at) {
    if (line[at] != '=')
        return false;
    return (at > 0 && std::string_view("=!<>").find(line[at - 1]) != npos) ||
           (at + 1 < line.size() && line[at + 1] == '=');
}

inline std::size_t skip_blanks(std::string_view line, std::size_t at) {
    while (at < line.size() && is_blank(line[at]))
        ++at;
    return at;
}

// The mask between the value's own quotes when it opens with one (or a backtick).
inline std::string quoted_mask(char first) {
    if (is_quote(first) || first == '`')
        return fmt::format("{}{}{}", first, SECRET_MASK, first);
    return std::string(SECRET_MASK);
}

// The longest run at the end of `value` made of kTrailingPunctuation, which a mask keeps.
inline std::string_view trailing_punctuation(std::string_view value) {
    auto last_kept = value.find_last_not_of(kTrailingPunctuation);
    return last_kept == npos ? value : value.substr(last_kept + 1);
}

// A part of a line and what replaces it.
struct Replacement {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

// Copies `line` with each of `parts` (in order, none overlapping) in place of what it covers.
inline std::string replaced(std::string_view line, std::span<Replacement const> parts) {
    std::string out;
    std::size_t copied = 0;
    for (auto const& part : parts) {
        out.append(line.substr(copied, part.begin - copied));
        out += part.text;
        copied = part.end;
    }
    out.append(line.substr(copied));
    return out;
}

// Copies `line`, replacing the parts that `find(line, from)` answers in turn (each at or after `from`,
// the end of the one before, and never empty, so the walk always moves on).
template <typename Find> std::string replace_each(std::string_view line, Find find) {
    std::vector<Replacement> parts;
    for (std::size_t from = 0; auto found = find(line, from); from = parts.back().end)
        parts.push_back(std::move(*found));
    return replaced(line, parts);
}

// Past the end of the quoted text that opens at `open`, the one scanner of strings that every rule
// uses: a quote or a backtick, closed by the same character (a backslash escapes the character after
// it); or an escaped quote (\" … \", a string kept inside another, as JSON in a JSON string), closed by
// the same escaped quote, where an escaped backslash escapes in turn (\\\" is a quote inside it) and a
// bare quote of its kind ends the string around it, and so this one. Nothing when it does not close
// within `limit` bytes or before the line's end.
std::optional<std::size_t> quoted_end(std::string_view line, std::size_t open, std::size_t limit = npos);

// Whether a quoted text (as quoted_end reads it) opens at `at`.
inline bool opens_quoted(std::string_view line, std::size_t at) {
    char const c = line[at];
    return is_quote(c) || c == '`' || (c == '\\' && at + 1 < line.size() && is_quote(line[at + 1]));
}

// The quoted text opening at `open` masked inside its quotes (escaped quotes kept escaped), to the end
// of the line when it does not close there; nothing for an empty one.
std::optional<Replacement> masked_quoted(std::string_view line, std::size_t open);

// The bare value from `value` to `end` masked, its trailing punctuation kept (found no further back than
// `punctuation_from`: what a bracket closed is the value's); nothing when it holds nothing else.
inline std::optional<Replacement> masked_bare(std::string_view line, std::size_t value, std::size_t end,
                                              std::size_t punctuation_from = 0) {
    auto const from = std::max(value, punctuation_from);
    auto const kept = trailing_punctuation(line.substr(from, end - from)).size();
    if (end - value == kept)
        return std::nullopt;
    return Replacement{value, end - kept, std::string(SECRET_MASK)};
}

// Where a bare value ends: at the first of `characters` outside its brackets (among them the closing
// brackets whose opening stands before the value's name), and with `encoded` also at an encoded '&',
// '#' or blank (after a "%3D").
struct BareStops {
    std::string_view characters;
    bool encoded = false;
};

// The value that starts at `value` masked as far as it reaches and no further: a string inside its
// quotes (also in backticks, after a prefix such as f"…" or b'…', or between escaped quotes as in JSON
// kept in a string), a tuple, list or object whole, a bare value (a word, a call such as
// env('X', 'y').strip()) to the first of `stops` outside its brackets, its trailing punctuation kept.
// A value joined to more by a fallback or a sum (||, or, ??, ?:, ? … :, +) is masked with it as one,
// up to the first ',' or ';' outside brackets and strings, a closing bracket among `stops`, or a
// comment. Nothing when there is no value there or it is empty ('', "", []).
std::optional<Replacement> masked_value_at(std::string_view line, std::size_t value, BareStops stops);

// A value after a name's colon: a type and its default (`str = "x"`) are masked together, the default
// to its end (nothing for an empty default); any other value as masked_value_at.
std::optional<Replacement> masked_colon_value(std::string_view line, std::size_t value, BareStops stops);

// Past the type that starts at `at` after a name's colon (str, Optional[str], str | None, List<T>,
// Map<K, List<V>>, string[], &str, *char) and the blanks after it; nothing when no type stands there.
std::optional<std::size_t> type_end(std::string_view line, std::size_t at);

// Past the bracket that closes the one opening at `open` ('(', '[' or '{'), quoted texts skipped;
// nothing when it does not close on the line.
std::optional<std::size_t> closing_bracket_end(std::string_view line, std::size_t open);

// As closing_bracket_end, the line's end when the bracket does not close on it.
inline std::size_t bracketed_end(std::string_view line, std::size_t open) {
    return closing_bracket_end(line, open).value_or(line.size());
}

} // namespace quelvarn::agent::detail
