// HTTP headers that carry credentials, and the name/value pairs that hold them in a HAR file.
#include <algorithm>
#include <array>

#include <core/text.h>

#include "secret_shapes.h"

namespace quelvarn::agent::detail {

namespace {

constexpr std::array<std::string_view, 4> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie",
                                                            "Set-Cookie"};
constexpr std::size_t kLongestSecretHeader = 19;
// Longer quoted texts are no member names, nor the names a "name" member gives; the bound keeps a line
// of many quotes linear.
constexpr std::size_t kMaxNameBytes = 128;

bool is_secret_header(std::string_view name) {
    return std::ranges::any_of(kSecretHeaders,
                               [&](std::string_view header) { return core::equal_ignoring_ascii_case(name, header); });
}

bool is_header_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The header's value that starts at `value`, the header's name standing right after `opening` (a
// quote, a blank or a bracket; 0 at the line's start), masked.
std::optional<Replacement> masked_header_value(std::string_view line, std::size_t value, char opening,
                                               std::size_t opening_at) {
    auto end = line.size();
    if (is_quote(opening))
        if (auto closed = quoted_end(line, opening_at))
            end = *closed - 1;
    while (end > value && is_blank(line[end - 1]))
        --end;
    if (value >= end)
        return std::nullopt;
    return Replacement{value, end, std::string(SECRET_MASK)};
}

std::optional<Replacement> next_header_value(std::string_view line, std::size_t from) {
    for (auto colon = line.find(':', from); colon != npos; colon = line.find(':', colon + 1)) {
        if (colon + 1 < line.size() && line[colon + 1] == ':') {
            ++colon;
            continue;
        }
        // "Cookie": "a=b", a member: its name in quotes, blanks allowed before the colon.
        auto name_end = colon;
        while (name_end > from && is_blank(line[name_end - 1]))
            --name_end;
        bool const member = name_end > from && is_quote(line[name_end - 1]);
        if (member)
            --name_end;
        else
            name_end = colon;
        auto name_start = name_end;
        while (name_start > from && name_end - name_start <= kLongestSecretHeader &&
               is_header_character(line[name_start - 1]))
            --name_start;
        if (!is_secret_header(line.substr(name_start, name_end - name_start)))
            continue;
        char const opening = name_start > 0 ? line[name_start - 1] : 0;
        if (member ? opening != line[name_end] : (name_start > 0 && can_belong_to_name(opening)))
            continue;
        auto const value = skip_blanks(line, colon + 1);
        auto masked = member ? masked_member_value(line, value)
                             : masked_header_value(line, value, opening, name_start > 0 ? name_start - 1 : 0);
        if (masked)
            return masked;
    }
    return std::nullopt;
}

// A member whose quoted name opens at `open`: its name and where its value starts.
struct Member {
    std::string_view name;
    std::size_t name_end = 0;
    std::size_t value = 0;
};

std::optional<Member> member_at(std::string_view line, std::size_t open) {
    if (open >= line.size() || !is_quote(line[open]))
        return std::nullopt;
    auto const name_end = quoted_end(line, open, kMaxNameBytes);
    if (!name_end)
        return std::nullopt;
    auto const colon = skip_blanks(line, *name_end);
    if (colon >= line.size() || line[colon] != ':')
        return std::nullopt;
    return Member{line.substr(open + 1, *name_end - open - 2), *name_end, skip_blanks(line, colon + 1)};
}

bool is_named(Member const& member, std::string_view name) {
    return core::equal_ignoring_ascii_case(member.name, name);
}

// The member after the one whose value ends at `end`, past a comma.
std::optional<Member> member_after(std::string_view line, std::size_t end) {
    auto const comma = skip_blanks(line, end);
    if (comma >= line.size() || line[comma] != ',')
        return std::nullopt;
    return member_at(line, skip_blanks(line, comma + 1));
}

// Past the quoted text that a "name" member gives, when it names a secret.
std::optional<std::size_t> secret_name_value_end(std::string_view line, Member const& member) {
    if (!is_named(member, "name") || member.value >= line.size() || !is_quote(line[member.value]))
        return std::nullopt;
    auto const end = quoted_end(line, member.value, kMaxNameBytes);
    if (!end || !names_secret_value(line.substr(member.value + 1, *end - member.value - 2)))
        return std::nullopt;
    return end;
}

// A "value" member next to a "name" member naming a secret, either way round. The walk goes on past a
// string value, so each part of the line is looked at once.
std::optional<Replacement> next_named_value(std::string_view line, std::size_t from) {
    for (auto open = line.find_first_of("\"'", from); open != npos;) {
        auto const member = member_at(line, open);
        if (!member) {
            open = line.find_first_of("\"'", open + 1);
            continue;
        }
        auto next = member->name_end;
        if (auto const named_end = secret_name_value_end(line, *member)) {
            auto const value = member_after(line, *named_end);
            if (value && is_named(*value, "value"))
                if (auto masked = masked_member_value(line, value->value))
                    return masked;
            next = *named_end;
        } else if (is_named(*member, "value") && member->value < line.size() && is_quote(line[member->value])) {
            auto const end = quoted_end(line, member->value);
            if (!end)
                return std::nullopt;
            auto const name = member_after(line, *end);
            if (name && secret_name_value_end(line, *name))
                if (auto masked = masked_member_value(line, member->value))
                    return masked;
            next = *end;
        }
        open = line.find_first_of("\"'", next);
    }
    return std::nullopt;
}

} // namespace

bool names_secret_value(std::string_view name) {
    return is_secret_key_name(name) || is_secret_header(name);
}

std::string mask_header_values(std::string_view line) {
    return replace_each(line, next_header_value);
}

std::string mask_named_values(std::string_view line, bool named_before) {
    std::string masked;
    std::string_view text = line;
    if (named_before) {
        auto const lead = skip_blanks(line, 0);
        auto const member = member_at(line, lead);
        if (member && is_named(*member, "value"))
            if (auto value = masked_member_value(line, member->value)) {
                masked = fmt::format("{}{}{}", line.substr(0, value->begin), value->text, line.substr(value->end));
                text = masked;
            }
    }
    return replace_each(text, next_named_value);
}

bool names_next_line_value(std::string_view line) {
    auto end = line.size();
    while (end > 0 && is_blank(line[end - 1]))
        --end;
    if (end > 0 && line[end - 1] == ',')
        --end;
    if (end < 2 || !is_quote(line[end - 1]))
        return false;
    char const quote = line[end - 1];
    auto const lowest = end > kMaxNameBytes ? end - kMaxNameBytes : 0;
    auto open = end - 1;
    while (open > lowest && line[open - 1] != quote)
        --open;
    if (open == lowest || !names_secret_value(line.substr(open, end - 1 - open)))
        return false;
    // Before the value: "name" and a colon, blanks allowed around it.
    auto before = line.substr(0, open - 1);
    while (!before.empty() && is_blank(before.back()))
        before.remove_suffix(1);
    if (!before.ends_with(':'))
        return false;
    before.remove_suffix(1);
    while (!before.empty() && is_blank(before.back()))
        before.remove_suffix(1);
    if (before.size() < 6 || !is_quote(before.back()))
        return false;
    auto const name = before.substr(before.size() - 6);
    return name.front() == name.back() && core::equal_ignoring_ascii_case(name.substr(1, 4), "name");
}

} // namespace quelvarn::agent::detail
