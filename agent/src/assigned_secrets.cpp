// An assignment to a secret name wherever it stands on a line.
#include <algorithm>

#include <core/text.h>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent::detail {

namespace {

// A quoted subscript key longer than this is no name.
constexpr std::size_t kMaxSubscriptKeyBytes = 128;

bool is_name_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c == '%' || c == '$';
}

// What may stand right before an assignment's name: white space, a quote, one of ?&;#,({[`, the `->`
// of a member (`$this->password`), the ':' of PowerShell's `$env:` and of an .npmrc scope (`/:`).
bool follows_name_boundary(std::string_view line, std::size_t name_start) {
    if (name_start == 0)
        return true;
    char const c = line[name_start - 1];
    if (is_blank(c) || is_quote(c) || std::string_view("?&;#,({[`").find(c) != npos)
        return true;
    auto const before = line.substr(0, name_start - 1);
    if (c == '>')
        return before.ends_with('-');
    if (c == ':')
        return before.ends_with('/') ||
               (before.size() >= 4 && core::equal_ignoring_ascii_case(before.substr(before.size() - 4), "$env"));
    return false;
}

// What an encoded name may hold before the name proper: %3Fpassword is ?password.
constexpr std::string_view kDecodedBoundaries = "?&;#,({[ =/";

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

// The key of a subscript with a quoted key that ends right before `end` (config["password"]), found
// no further back than `floor`.
std::optional<std::string_view> subscript_key(std::string_view line, std::size_t floor, std::size_t end) {
    if (end < floor + 4 || line[end - 1] != ']' || !is_quote(line[end - 2]))
        return std::nullopt;
    char const quote = line[end - 2];
    auto const key_end = end - 2;
    auto const lowest = std::max(floor + 2, key_end > kMaxSubscriptKeyBytes ? key_end - kMaxSubscriptKeyBytes : 0);
    for (auto at = key_end; at > lowest; --at)
        if (line[at - 1] == quote)
            return line[at - 2] == '[' ? std::optional(line.substr(at, key_end - at)) : std::nullopt;
    return std::nullopt;
}

// Where the walk back over an assignment's name stops: the end of the assignment before it (or of the
// last mask), so that every byte of a line is walked over once. `encoded` tells that what ends there
// is a "%3D", which bounds a name as its decoded '=' would.
struct NameFloor {
    std::size_t at = 0;
    bool encoded = false;
};

// Whether the name that the assignment gives a value to names a secret.
bool assigns_secret(std::string_view line, Assignment const& assignment, NameFloor floor) {
    auto name_end = assignment.at;
    while (name_end > floor.at && is_blank(line[name_end - 1]))
        --name_end;
    if (auto key = subscript_key(line, floor.at, name_end))
        return is_secret_key_name(*key);
    auto name_start = name_end;
    while (name_start > floor.at && is_name_character(line[name_start - 1]))
        --name_start;
    if (name_start == name_end)
        return false;
    auto name = percent_decoded(line.substr(name_start, name_end - name_start));
    auto const inner = name.find_last_of(kDecodedBoundaries);
    if (inner != std::string::npos)
        name.erase(0, inner + 1);
    else if (!(name_start == floor.at && floor.encoded) && !follows_name_boundary(line, name_start))
        return false;
    return is_secret_key_name(name);
}

// Where a bare value ends: at a blank, ; & # , a quote, a bracket or an angle bracket, and after "%3D"
// also at an encoded '&', '#' or blank. One walk up to there, so that a value cut short by an encoded
// separator costs only its own length.
std::size_t bare_value_end(std::string_view line, std::size_t value, bool encoded) {
    constexpr std::string_view stops = " \t;&#,\"'<>`}]";
    auto at = value;
    for (; at < line.size() && stops.find(line[at]) == npos; ++at)
        if (encoded &&
            (is_encoded(line, at, '2', '6') || is_encoded(line, at, '2', '3') || is_encoded(line, at, '2', '0')))
            return at;
    return at;
}

std::optional<Replacement> next_assigned_secret(std::string_view line, std::size_t from) {
    NameFloor floor{from, false};
    for (auto found = next_assignment(line, from); found; found = next_assignment(line, found->at + found->size)) {
        bool const secret = assigns_secret(line, *found, floor);
        floor = {found->at + found->size, found->encoded};
        if (!secret)
            continue;
        auto value = found->at + found->size;
        if (!found->encoded)
            value = skip_blanks(line, value);
        if (value >= line.size())
            continue;
        auto masked = is_quote(line[value]) ? masked_quoted(line, value)
                                            : masked_bare(line, value, bare_value_end(line, value, found->encoded));
        if (masked)
            return masked;
    }
    return std::nullopt;
}

} // namespace

std::string mask_assigned_secrets(std::string_view line) {
    return replace_each(line, next_assigned_secret);
}

} // namespace quelvarn::agent::detail
