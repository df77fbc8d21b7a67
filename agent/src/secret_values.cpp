// How far a value after a secret's name reaches, one rule for every shape that names it, and the one
// scanner of the strings it steps over.
#include "secret_scan.h"

namespace quelvarn::agent::detail {

namespace {

bool is_opening_bracket(char c) {
    return c == '(' || c == '[' || c == '{';
}

bool is_closing_bracket(char c) {
    return c == ')' || c == ']' || c == '}';
}

// \" … \": the string between escaped quotes that opens at the backslash at `open`, read to `stop`.
std::optional<std::size_t> escaped_quoted_end(std::string_view line, std::size_t open, std::size_t stop) {
    char const quote = line[open + 1];
    // Whether the last character, once its own escape is read, was a backslash that escapes the next.
    bool escaping = false;
    for (auto at = open + 2; at < stop;) {
        if (line[at] != '\\') {
            if (line[at] == quote)
                return std::nullopt;
            escaping = false;
            ++at;
            continue;
        }
        if (at + 1 >= stop)
            return std::nullopt;
        char const escaped = line[at + 1];
        at += 2;
        if (escaping)
            escaping = false;
        else if (escaped == '\\')
            escaping = true;
        else if (escaped == quote)
            return at;
    }
    return std::nullopt;
}

// f"…", b'…', rb"…", u'…': the length of a string prefix at `at` that a quote follows, 0 when none does.
std::size_t string_prefix_length(std::string_view line, std::size_t at) {
    auto const is_letter = [&](std::size_t offset, std::string_view letters) {
        return at + offset < line.size() && letters.find(line[at + offset]) != npos;
    };
    auto const quoted_after = [&](std::size_t length) {
        return at + length < line.size() && is_quote(line[at + length]);
    };
    if (is_letter(0, "fFbBrRuU") && quoted_after(1))
        return 1;
    bool const pair = (is_letter(0, "bBfF") && is_letter(1, "rR")) || (is_letter(0, "rR") && is_letter(1, "bBfF"));
    return pair && quoted_after(2) ? 2 : 0;
}

// Longer texts are no type; the bound keeps a line of many colons linear.
constexpr std::size_t kMaxTypeBytes = 128;

bool is_type_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '?' || c == '*';
}

// Past the generic arguments or array brackets of a type that open at `at` (<…> or […], nested, made
// of types, blanks and commas), no further than `limit`.
std::optional<std::size_t> type_arguments_end(std::string_view line, std::size_t at, std::size_t limit) {
    std::size_t depth = 0;
    for (; at < limit; ++at) {
        char const c = line[at];
        if (c == '<' || c == '[') {
            ++depth;
        } else if (c == '>' || c == ']') {
            if (--depth == 0)
                return at + 1;
        } else if (!is_type_character(c) && !is_blank(c) && c != ',' && c != '&') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Whether the '=' at `at` assigns (not ==, => or part of a comparison).
bool is_assigning_equals(std::string_view line, std::size_t at) {
    return at < line.size() && line[at] == '=' && !is_comparison(line, at) &&
           !(at + 1 < line.size() && line[at + 1] == '>');
}

bool is_encoded_stop(std::string_view line, std::size_t at) {
    if (at + 2 >= line.size() || line[at] != '%' || line[at + 1] != '2')
        return false;
    char const low = line[at + 2];
    return low == '6' || low == '3' || low == '0'; // & # and a blank
}

// A value's first part: where it ends, and its mask (nothing when it is empty).
struct ValuePart {
    std::size_t end = 0;
    std::optional<Replacement> masked;
};

// A bare value: up to the first stop outside brackets, so a call's arguments are part of it; the
// trailing punctuation after its last bracket is kept.
ValuePart bare_value(std::string_view line, std::size_t value, BareStops stops) {
    auto at = value;
    auto last_bracket_end = value;
    while (at < line.size()) {
        char const c = line[at];
        if (is_opening_bracket(c)) {
            at = last_bracket_end = bracketed_end(line, at);
            continue;
        }
        if (stops.characters.find(c) != npos || (stops.encoded && is_encoded_stop(line, at)))
            break;
        ++at;
    }
    return {at, masked_bare(line, value, at, last_bracket_end)};
}

ValuePart first_value_part(std::string_view line, std::size_t value, BareStops stops) {
    if (opens_quoted(line, value))
        return {quoted_end(line, value).value_or(line.size()), masked_quoted(line, value)};
    if (auto const prefix = string_prefix_length(line, value); prefix > 0)
        return {quoted_end(line, value + prefix).value_or(line.size()), masked_quoted(line, value + prefix)};
    if (is_opening_bracket(line[value])) {
        auto const end = bracketed_end(line, value);
        if (end == value + 2)
            return {end, std::nullopt}; // [] or {} or ()
    }
    return bare_value(line, value, stops);
}

// Whether a fallback or a sum joins more to the value part that ends at `end`: ||, ??, ?:, a
// conditional's ?, +, or the word `or` after a blank.
bool joins_more(std::string_view line, std::size_t end) {
    auto const at = skip_blanks(line, end);
    if (at >= line.size())
        return false;
    auto const rest = line.substr(at);
    if (rest.starts_with("||") || rest.starts_with('?') || rest.starts_with('+'))
        return true;
    return at > end && rest.starts_with("or") && (rest.size() == 2 || !can_belong_to_name(rest[2]));
}

// Whether a comment starts at `at`: a '#', "//" or "/*" after a blank.
bool starts_comment(std::string_view line, std::size_t at) {
    if (at == 0 || !is_blank(line[at - 1]))
        return false;
    auto const rest = line.substr(at);
    return rest.starts_with('#') || rest.starts_with("//") || rest.starts_with("/*");
}

// Where an expression that goes on at `from` ends: before the first ',' or ';' outside its brackets
// and strings, a closing bracket among the stops (one opened before the value's name), or a comment;
// the blanks before that left out.
std::size_t expression_end(std::string_view line, std::size_t from, BareStops stops) {
    auto at = from;
    while (at < line.size()) {
        char const c = line[at];
        if (opens_quoted(line, at)) {
            at = quoted_end(line, at).value_or(line.size());
            continue;
        }
        if (is_opening_bracket(c)) {
            at = bracketed_end(line, at);
            continue;
        }
        if (c == ',' || c == ';' || (is_closing_bracket(c) && stops.characters.find(c) != npos) ||
            starts_comment(line, at))
            break;
        ++at;
    }
    while (at > from && is_blank(line[at - 1]))
        --at;
    return at;
}

} // namespace

std::optional<std::size_t> quoted_end(std::string_view line, std::size_t open, std::size_t limit) {
    bool const escaped = line[open] == '\\';
    // An escaped string's quotes take two bytes each.
    auto const stop =
        limit >= line.size() - open ? line.size() : std::min(line.size(), open + 1 + limit + (escaped ? 3 : 0));
    if (escaped)
        return escaped_quoted_end(line, open, stop);
    char const quote = line[open];
    for (auto at = open + 1; at < stop; ++at) {
        if (line[at] == '\\')
            ++at;
        else if (line[at] == quote)
            return at + 1;
    }
    return std::nullopt;
}

std::optional<Replacement> masked_quoted(std::string_view line, std::size_t open) {
    auto const quote = line.substr(open, line[open] == '\\' ? 2 : 1);
    auto const closed = quoted_end(line, open);
    if (!closed)
        return Replacement{open, line.size(), fmt::format("{}{}", quote, SECRET_MASK)};
    if (*closed == open + 2 * quote.size())
        return std::nullopt;
    return Replacement{open, *closed, fmt::format("{}{}{}", quote, SECRET_MASK, quote)};
}

std::optional<std::size_t> closing_bracket_end(std::string_view line, std::size_t open) {
    std::size_t depth = 0;
    for (auto at = open; at < line.size(); ++at) {
        char const c = line[at];
        if (opens_quoted(line, at)) {
            auto end = quoted_end(line, at);
            if (!end)
                return std::nullopt;
            at = *end - 1;
        } else if (is_opening_bracket(c)) {
            ++depth;
        } else if (is_closing_bracket(c) && --depth == 0) {
            return at + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> type_end(std::string_view line, std::size_t at) {
    auto const limit = std::min(line.size(), at + kMaxTypeBytes);
    for (;;) {
        while (at < limit && (line[at] == '&' || line[at] == '*'))
            ++at;
        if (at >= limit || !is_type_character(line[at]))
            return std::nullopt;
        while (at < limit && is_type_character(line[at]))
            ++at;
        while (at < limit && (line[at] == '[' || line[at] == '<')) {
            auto const end = type_arguments_end(line, at, limit);
            if (!end)
                return std::nullopt;
            at = *end;
        }
        auto const after = skip_blanks(line, at);
        if (after >= limit || line[after] != '|')
            return after;
        at = skip_blanks(line, after + 1);
    }
}

std::optional<Replacement> masked_colon_value(std::string_view line, std::size_t value, BareStops stops) {
    auto const equals = type_end(line, value);
    if (!equals || !is_assigning_equals(line, *equals))
        return masked_value_at(line, value, stops);
    auto const masked = masked_value_at(line, skip_blanks(line, *equals + 1), stops);
    if (!masked)
        return std::nullopt;
    return Replacement{value, masked->end, std::string(SECRET_MASK)};
}

std::optional<Replacement> masked_value_at(std::string_view line, std::size_t value, BareStops stops) {
    if (value >= line.size())
        return std::nullopt;
    auto const part = first_value_part(line, value, stops);
    if (!joins_more(line, part.end))
        return part.masked;
    return Replacement{value, expression_end(line, part.end, stops), std::string(SECRET_MASK)};
}

} // namespace quelvarn::agent::detail
