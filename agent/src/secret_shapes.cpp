#include "secret_shapes.h"

#include <vector>

#include "ascii.h"

namespace quelvarn::agent::detail {

namespace {

// Longer quoted texts are no member names; the bound keeps a line of many quotes linear.
constexpr std::size_t kMaxMemberNameBytes = 128;

// The member whose quoted name opens at `open` (its quote, or the backslash of an escaped one), masked
// when its name is a secret key name and a value follows its colon.
std::optional<Replacement> masked_secret_member(std::string_view line, std::size_t open, std::size_t quote_size) {
    auto const name_end = quoted_end(line, open, kMaxMemberNameBytes);
    if (!name_end)
        return std::nullopt;
    auto colon = skip_blanks(line, *name_end);
    if (colon >= line.size() || line[colon] != ':')
        return std::nullopt;
    if (!is_secret_key_name(line.substr(open + quote_size, *name_end - open - 2 * quote_size)))
        return std::nullopt;
    auto const value = skip_blanks(line, colon + 1);
    // Between escaped quotes only an escaped string is a value: \"password\": field is prose in a string.
    if (quote_size == 2 && line.substr(value, 2) != line.substr(open, 2))
        return std::nullopt;
    return masked_member_value(line, value);
}

std::optional<Replacement> next_secret_member(std::string_view line, std::size_t from) {
    for (auto open = line.find_first_of("\"'", from); open != npos; open = line.find_first_of("\"'", open + 1)) {
        bool const escaped = open > from && line[open - 1] == '\\';
        if (auto masked = escaped ? masked_secret_member(line, open - 1, 2) : masked_secret_member(line, open, 1))
            return masked;
    }
    return std::nullopt;
}

bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool is_identifier_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '$' || c == '-';
}

// A member with a bare name that starts at `at` (after the '{' or ',' before it) masked, when its name
// is a secret key name; a `::` or a `:=` is no member's colon.
std::optional<Replacement> bare_name_member(std::string_view line, std::size_t at) {
    auto const name = skip_blanks(line, at);
    if (name >= line.size() || !is_identifier_start(line[name]))
        return std::nullopt;
    auto name_end = name + 1;
    while (name_end < line.size() && name_end - name < kMaxMemberNameBytes && is_identifier_character(line[name_end]))
        ++name_end;
    auto const colon = skip_blanks(line, name_end);
    if (colon >= line.size() || line[colon] != ':' ||
        (colon + 1 < line.size() && (line[colon + 1] == ':' || line[colon + 1] == '=')))
        return std::nullopt;
    if (!is_secret_key_name(line.substr(name, name_end - name)))
        return std::nullopt;
    return masked_member_value(line, skip_blanks(line, colon + 1));
}

// { user: "bob", password: "x" }: members with bare names, taken only where the innermost open bracket
// is a brace, so a parameter list (`f(user: User, password: string)`) is no object.
std::string mask_bare_name_members(std::string_view line) {
    std::string out;
    std::size_t copied = 0;
    std::vector<char> open;
    for (std::size_t at = 0; at < line.size();) {
        char const c = line[at];
        if (is_quote(c)) {
            at = quoted_end(line, at).value_or(line.size());
            continue;
        }
        ++at;
        if (c == '{' || c == '[' || c == '(')
            open.push_back(c);
        else if ((c == '}' || c == ']' || c == ')') && !open.empty())
            open.pop_back();
        if ((c != '{' && c != ',') || open.empty() || open.back() != '{')
            continue;
        if (auto masked = bare_name_member(line, at)) {
            out.append(line.substr(copied, masked->begin - copied));
            out += masked->text;
            copied = at = masked->end;
        }
    }
    out.append(line.substr(copied));
    return out;
}

bool is_scheme_character(char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::optional<Replacement> next_address_password(std::string_view line, std::size_t from) {
    for (auto marker = line.find("://", from); marker != npos; marker = line.find("://", marker + 3)) {
        auto scheme = marker;
        while (scheme > from && is_scheme_character(line[scheme - 1]))
            --scheme;
        // A scheme starts with a letter: what comes before it (a diff's '+') is not part of it.
        while (scheme < marker && !is_ascii_letter(line[scheme]))
            ++scheme;
        if (scheme == marker)
            continue;
        // The authority ends where a path, query or fragment begins, or where the address itself ends.
        auto const authority = marker + 3;
        auto const authority_end = std::min(line.find_first_of("/?#\"<>` \t", authority), line.size());
        auto const user_info = line.substr(authority, authority_end - authority);
        auto const at_sign = user_info.rfind('@');
        if (at_sign == npos)
            continue;
        auto const colon = user_info.find(':');
        if (colon == npos || colon > at_sign || colon + 1 == at_sign)
            continue;
        return Replacement{authority + colon + 1, authority + at_sign, std::string(SECRET_MASK)};
    }
    return std::nullopt;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

} // namespace

std::optional<Replacement> masked_member_value(std::string_view line, std::size_t value) {
    return masked_colon_value(line, value, {",}] \t"});
}

std::string mask_secret_members(std::string_view line) {
    return mask_bare_name_members(replace_each(line, next_secret_member));
}

std::string mask_address_passwords(std::string_view line) {
    return replace_each(line, next_address_password);
}

std::string percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2])) {
            decoded += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

} // namespace quelvarn::agent::detail
