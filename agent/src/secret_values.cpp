// How far a value after a secret's name reaches, one rule for every shape that names it.
#include "secret_scan.h"

#include "ascii.h"

namespace quelvarn::agent::detail {

namespace {

bool is_opening_bracket(char c) {
    return c == '(' || c == '[' || c == '{';
}

bool is_closing_bracket(char c) {
    return c == ')' || c == ']' || c == '}';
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

// \"…\" (a string inside a string, as JSON kept in a JSON string): inside its escaped quotes, to the
// line's end when they do not close on it.
std::optional<Replacement> masked_escaped(std::string_view line, std::size_t open) {
    auto const quote = line.substr(open, 2);
    auto const inside = open + quote.size();
    auto const close = line.find(quote, inside);
    if (close == inside)
        return std::nullopt;
    if (close == npos)
        return Replacement{open, line.size(), fmt::format("{}{}", quote, SECRET_MASK)};
    return Replacement{open, close + quote.size(), fmt::format("{}{}{}", quote, SECRET_MASK, quote)};
}

// Longer texts are no type; the bound keeps a line of many colons linear.
constexpr std::size_t kMaxTypeBytes = 128;

bool is_type_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '.' || c == '?' || c == '*';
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

// A bare value: up to the first stop outside brackets, so a call's arguments are part of it; the
// trailing punctuation after its last bracket is kept.
std::optional<Replacement> masked_bare_value(std::string_view line, std::size_t value, BareStops stops) {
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
    return masked_bare(line, value, at, last_bracket_end);
}

} // namespace

std::size_t bracketed_end(std::string_view line, std::size_t open) {
    std::size_t depth = 0;
    for (auto at = open; at < line.size(); ++at) {
        char const c = line[at];
        if (is_quote(c) || c == '`') {
            auto end = quoted_end(line, at);
            if (!end)
                return line.size();
            at = *end - 1;
        } else if (is_opening_bracket(c)) {
            ++depth;
        } else if (is_closing_bracket(c) && --depth == 0) {
            return at + 1;
        }
    }
    return line.size();
}

std::optional<std::size_t> type_end(std::string_view line, std::size_t at) {
    auto const limit = std::min(line.size(), at + kMaxTypeBytes);
    for (;;) {
        if (at >= limit || !is_type_character(line[at]))
            return std::nullopt;
        while (at < limit && is_type_character(line[at]))
            ++at;
        if (at < limit && (line[at] == '[' || line[at] == '<')) {
            at = line.substr(0, limit).find(line[at] == '[' ? ']' : '>', at);
            if (at == npos)
                return std::nullopt;
            ++at;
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
    char const first = line[value];
    if (is_quote(first) || first == '`')
        return masked_quoted(line, value);
    if (first == '\\' && value + 1 < line.size() && is_quote(line[value + 1]))
        return masked_escaped(line, value);
    if (auto const prefix = string_prefix_length(line, value); prefix > 0)
        return masked_quoted(line, value + prefix);
    if (is_opening_bracket(first)) {
        auto const end = bracketed_end(line, value);
        if (end == value + 2)
            return std::nullopt; // [] or {} or ()
    }
    return masked_bare_value(line, value, stops);
}

} // namespace quelvarn::agent::detail
