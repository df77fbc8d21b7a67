#include "secret_shapes.h"

#include <algorithm>
#include <optional>

#include "ascii.h"

namespace quelvarn::agent::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;
// Longer quoted texts are no member names; the bound keeps a line of many quotes linear.
constexpr std::size_t kMaxMemberNameBytes = 128;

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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
    while (at < line.size() && is_blank(line[at]))
        ++at;
    return at;
}

// Past the quote that closes the quoted text opening at `open` (a backslash escapes the character
// after it); nothing when it does not close within `limit` bytes or before the end of the line.
std::optional<std::size_t> quoted_end(std::string_view line, std::size_t open, std::size_t limit = npos) {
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

// Past the bracket that closes the object or array opening at `open`, quoted texts skipped; the end
// of the line when it does not close on it.
std::size_t bracketed_end(std::string_view line, std::size_t open) {
    int depth = 0;
    for (auto at = open; at < line.size(); ++at) {
        char const c = line[at];
        if (is_quote(c)) {
            auto end = quoted_end(line, at);
            if (!end)
                return line.size();
            at = *end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
    }
    return line.size();
}

// The value of a member that starts at `value` masked; nothing when there is no value there.
std::optional<Replacement> masked_member_value(std::string_view line, std::size_t value) {
    if (value >= line.size())
        return std::nullopt;
    char const first = line[value];
    if (is_quote(first)) {
        auto end = quoted_end(line, value);
        if (!end)
            return Replacement{value, line.size(), fmt::format("{}{}", first, SECRET_MASK)};
        return Replacement{value, *end, quoted_mask(first)};
    }
    if (first == '{' || first == '[')
        return Replacement{value, bracketed_end(line, value), std::string(SECRET_MASK)};
    auto end = std::min(line.find_first_of(",}] \t", value), line.size());
    if (end == value)
        return std::nullopt;
    return Replacement{value, end, std::string(SECRET_MASK)};
}

std::optional<Replacement> next_secret_member(std::string_view line, std::size_t from) {
    for (auto open = line.find_first_of("\"'", from); open != npos; open = line.find_first_of("\"'", open + 1)) {
        auto name_end = quoted_end(line, open, kMaxMemberNameBytes);
        if (!name_end)
            continue;
        auto colon = skip_blanks(line, *name_end);
        if (colon >= line.size() || line[colon] != ':')
            continue;
        if (!is_secret_key_name(line.substr(open + 1, *name_end - open - 2)))
            continue;
        if (auto masked = masked_member_value(line, skip_blanks(line, colon + 1)))
            return masked;
    }
    return std::nullopt;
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
        if (scheme == marker || !is_ascii_letter(line[scheme]))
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

bool is_name_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c == '%' || c == '$';
}

// What may stand right before an assignment's name.
bool is_name_boundary(char c) {
    return is_blank(c) || is_quote(c) || std::string_view("?&;#,({[`").find(c) != npos;
}

// What an encoded name may hold before the name proper: %3Fpassword is ?password.
constexpr std::string_view kDecodedBoundaries = "?&;#,({[ =/";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool is_encoded(std::string_view line, std::size_t at, char high, char low) {
    return at + 2 < line.size() && line[at] == '%' && line[at + 1] == high && (line[at + 2] | 0x20) == (low | 0x20);
}

struct Assignment {
    std::size_t at = 0;
    std::size_t size = 0;
    bool encoded = false;
};

// '=' or "%3D" at or after `from`, leaving out the '=' of a comparison or an arrow.
std::optional<Assignment> next_assignment(std::string_view line, std::size_t from) {
    for (auto at = from; at < line.size(); ++at) {
        if (is_encoded(line, at, '3', 'D'))
            return Assignment{at, 3, true};
        if (line[at] != '=')
            continue;
        bool const compared = at > 0 && std::string_view("=!<>").find(line[at - 1]) != npos;
        bool const doubled = at + 1 < line.size() && (line[at + 1] == '=' || line[at + 1] == '>');
        if (compared || doubled) {
            while (at + 1 < line.size() && (line[at + 1] == '=' || line[at + 1] == '>'))
                ++at;
            continue;
        }
        return Assignment{at, 1, false};
    }
    return std::nullopt;
}

// Whether the name that the assignment gives a value to names a secret.
bool assigns_secret(std::string_view line, Assignment const& assignment) {
    auto name_end = assignment.at;
    while (name_end > 0 && is_blank(line[name_end - 1]))
        --name_end;
    auto name_start = name_end;
    while (name_start > 0 && is_name_character(line[name_start - 1]))
        --name_start;
    if (name_start == name_end)
        return false;
    auto name = percent_decoded(line.substr(name_start, name_end - name_start));
    auto const inner = name.find_last_of(kDecodedBoundaries);
    if (inner != std::string::npos)
        name.erase(0, inner + 1);
    else if (name_start > 0 && !is_name_boundary(line[name_start - 1]))
        return false;
    return is_secret_key_name(name);
}

std::size_t bare_value_end(std::string_view line, std::size_t value, bool encoded) {
    auto end = std::min(line.find_first_of(" \t;&#,\"'<>`}]", value), line.size());
    if (!encoded)
        return end;
    for (auto at = value; at < end; ++at)
        if (is_encoded(line, at, '2', '6') || is_encoded(line, at, '2', '3') || is_encoded(line, at, '2', '0'))
            return at;
    return end;
}

std::optional<Replacement> next_assigned_secret(std::string_view line, std::size_t from) {
    for (auto found = next_assignment(line, from); found; found = next_assignment(line, found->at + found->size)) {
        if (!assigns_secret(line, *found))
            continue;
        auto value = found->at + found->size;
        if (!found->encoded)
            value = skip_blanks(line, value);
        if (value >= line.size())
            continue;
        if (is_quote(line[value])) {
            auto closed = quoted_end(line, value);
            if (!closed)
                return Replacement{value, line.size(), fmt::format("{}{}", line[value], SECRET_MASK)};
            if (*closed == value + 2)
                continue; // ""
            return Replacement{value, *closed, quoted_mask(line[value])};
        }
        auto const value_end = bare_value_end(line, value, found->encoded);
        auto const kept = trailing_punctuation(line.substr(value, value_end - value)).size();
        if (value_end - value == kept)
            continue;
        return Replacement{value, value_end - kept, std::string(SECRET_MASK)};
    }
    return std::nullopt;
}

bool is_mysql_program(std::string_view word) {
    auto name = word.substr(word.rfind('/') + 1);
    bool const family = name.starts_with("mysql") || name.starts_with("mariadb");
    return family && std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool is_program_word_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '/';
}

// Past the first mysql program word of the line; nothing when there is none.
std::optional<std::size_t> mysql_program_end(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        if (!is_program_word_character(line[at])) {
            ++at;
            continue;
        }
        auto end = at;
        while (end < line.size() && is_program_word_character(line[end]))
            ++end;
        if (is_mysql_program(line.substr(at, end - at)))
            return end;
        at = end;
    }
    return std::nullopt;
}

std::optional<Replacement> next_mysql_password(std::string_view line, std::size_t from) {
    for (auto at = skip_blanks(line, from); at < line.size(); at = skip_blanks(line, at)) {
        auto end = at;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        auto const value = at + 2;
        if (end <= value || line.substr(at, 2) != "-p") {
            at = end;
            continue;
        }
        if (is_quote(line[value])) {
            auto closed = quoted_end(line, value);
            if (!closed)
                return Replacement{value, line.size(), fmt::format("{}{}", line[value], SECRET_MASK)};
            return Replacement{value, *closed, quoted_mask(line[value])};
        }
        auto const tail = trailing_punctuation(line.substr(value, end - value));
        if (tail.size() == end - value) {
            at = end;
            continue;
        }
        return Replacement{value, end - tail.size(), std::string(SECRET_MASK)};
    }
    return std::nullopt;
}

} // namespace

std::string mask_secret_members(std::string_view line) {
    return replace_each(line, next_secret_member);
}

std::string mask_address_passwords(std::string_view line) {
    return replace_each(line, next_address_password);
}

std::string mask_assigned_secrets(std::string_view line) {
    return replace_each(line, next_assigned_secret);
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

std::string mask_mysql_passwords(std::string_view line) {
    auto program_end = mysql_program_end(line);
    if (!program_end)
        return std::string(line);
    return std::string(line.substr(0, *program_end)) + replace_each(line.substr(*program_end), next_mysql_password);
}

} // namespace quelvarn::agent::detail
