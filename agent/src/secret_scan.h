#pragma once
// What the secret shapes share: a part of a line and its replacement, the walk that applies them in
// turn, the quoted texts and blanks they step over, and how a value is masked. Pure.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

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

// Copies `line`, replacing the parts that `find(line, from)` answers in turn (each at or after `from`,
// the end of the one before, and never empty, so the walk always moves on).
template <typename Find> std::string replace_each(std::string_view line, Find find) {
    std::string out;
    std::size_t copied = 0;
    while (auto found = find(line, copied)) {
        out.append(line.substr(copied, found->begin - copied));
        out += found->text;
        copied = found->end;
    }
    out.append(line.substr(copied));
    return out;
}

// Past the quote that closes the quoted text opening at `open` (a backslash escapes the character
// after it); nothing when it does not close within `limit` bytes or before the end of the line.
inline std::optional<std::size_t> quoted_end(std::string_view line, std::size_t open, std::size_t limit = npos) {
    char const quote = line[open];
    auto const stop = limit >= line.size() - open ? line.size() : open + 1 + limit;
    for (auto at = open + 1; at < stop; ++at) {
        if (line[at] == '\\')
            ++at;
        else if (line[at] == quote)
            return at + 1;
    }
    return std::nullopt;
}

// The quoted text opening at `open` masked inside its quotes, to the end of the line when it does not
// close there; nothing for an empty one.
inline std::optional<Replacement> masked_quoted(std::string_view line, std::size_t open) {
    auto const closed = quoted_end(line, open);
    if (!closed)
        return Replacement{open, line.size(), fmt::format("{}{}", line[open], SECRET_MASK)};
    if (*closed == open + 2)
        return std::nullopt;
    return Replacement{open, *closed, quoted_mask(line[open])};
}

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

// Where a bare value ends: at the first of `characters` outside brackets, and with `encoded` also at an
// encoded '&', '#' or blank (after a "%3D").
struct BareStops {
    std::string_view characters;
    bool encoded = false;
};

// The value that starts at `value` masked as far as it reaches and no further: a string inside its
// quotes (also in backticks, after a prefix such as f"…" or b'…', or between escaped quotes as in JSON
// kept in a string), a tuple, list or object whole, a bare value (a word, a call such as
// env('X', 'y').strip()) to the first of `stops` outside its brackets, its trailing punctuation kept.
// Nothing when there is no value there or it is empty ('', "", []).
std::optional<Replacement> masked_value_at(std::string_view line, std::size_t value, BareStops stops);

// A value after a name's colon: a type and its default (`str = "x"`) are masked together, the default
// to its end (nothing for an empty default); any other value as masked_value_at.
std::optional<Replacement> masked_colon_value(std::string_view line, std::size_t value, BareStops stops);

// Past the type that starts at `at` after a name's colon (str, Optional[str], str | None, List<T>) and
// the blanks after it; nothing when no type stands there.
std::optional<std::size_t> type_end(std::string_view line, std::size_t at);

// Past the bracket that closes the one opening at `open` ('(', '[' or '{'), quoted texts skipped; the
// line's end when it does not close on it.
std::size_t bracketed_end(std::string_view line, std::size_t open);

} // namespace quelvarn::agent::detail
