// An assignment to a secret name wherever it stands on a line.
#include <algorithm>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent::detail {

namespace {

// A quoted subscript key longer than this is no name.
constexpr std::size_t kMaxSubscriptKeyBytes = 128;

bool is_name_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == '[' || c == ']' || c == '%' || c == '$';
}

// Whether a name starting at `name_start` stands on its own: at the line's start or after a character
// that cannot belong to a name (white space, a quote, punctuation, the `->` of a member, the ':' of
// PowerShell's `$env:`, a diff's '+', a tag's '>').
bool follows_name_boundary(std::string_view line, std::size_t name_start) {
    return name_start == 0 || !can_belong_to_name(line[name_start - 1]);
}

// What an encoded name may hold before the name proper: %3Fpassword is ?password.
constexpr std::string_view kDecodedBoundaries = "?&;#,({[ =/";

bool is_encoded(std::string_view line, std::size_t at, char high, char low) {
    return at + 2 < line.size() && line[at] == '%' && line[at + 1] == high && (line[at + 2] | 0x20) == (low | 0x20);
}

enum class Separator { Equals, Encoded, Arrow, Colon, Declaration };

struct Assignment {
    std::size_t at = 0;
    std::size_t size = 0;
    Separator separator = Separator::Equals;
};

// '=', "%3D", "=>", ':' or ":=" at or after `from`, leaving out comparisons and a `::`.
std::optional<Assignment> next_assignment(std::string_view line, std::size_t from) {
    for (auto at = from; at < line.size(); ++at) {
        if (is_encoded(line, at, '3', 'D'))
            return Assignment{at, 3, Separator::Encoded};
        if (line[at] == ':') {
            if (at + 1 < line.size() && line[at + 1] == '=')
                return Assignment{at, 2, Separator::Declaration};
            if (at + 1 < line.size() && line[at + 1] == ':') {
                ++at;
                continue;
            }
            return Assignment{at, 1, Separator::Colon};
        }
        if (line[at] != '=')
            continue;
        if (is_comparison(line, at)) {
            while (at + 1 < line.size() && (line[at + 1] == '=' || line[at + 1] == '>'))
                ++at;
            continue;
        }
        if (at + 1 < line.size() && line[at + 1] == '>')
            return Assignment{at, 2, Separator::Arrow};
        return Assignment{at, 1, Separator::Equals};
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

// The name that an assignment gives a value to, when it names a secret: where it starts, and how it
// is written.
struct SecretName {
    std::size_t start = 0;
    // In quotes ('password' =>) or a symbol (:password =>): a bare value after an arrow is its value,
    // not an arrow function's body.
    bool marked = false;
    char quote = 0; // the quote that opens a quoted name, or the quote or backtick a bare name follows
};

// A quoted name that ends right before `end` ('password' =>), no further back than `floor`.
std::optional<std::size_t> quoted_name_start(std::string_view line, std::size_t floor, std::size_t end) {
    if (end < floor + 2 || !is_quote(line[end - 1]))
        return std::nullopt;
    char const quote = line[end - 1];
    auto const lowest = std::max(floor, end > kMaxSubscriptKeyBytes ? end - kMaxSubscriptKeyBytes : 0);
    for (auto at = end - 1; at > lowest; --at)
        if (line[at - 1] == quote)
            return at - 1;
    return std::nullopt;
}

// Whether the name that starts at `name_start` is the right side of a comparison (==, !=, <=, >=:
// `if password == expected_password: return`), not a key before a colon.
bool is_compared(std::string_view line, std::size_t floor, std::size_t name_start) {
    auto at = name_start;
    while (at > floor && is_blank(line[at - 1]))
        --at;
    return at > 0 && is_comparison(line, at - 1);
}

// The name that the assignment gives a value to, when it names a secret. A colon takes a name right
// before it; the others allow blanks between, and an arrow or '=' a quoted name too.
std::optional<SecretName> secret_name(std::string_view line, Assignment const& assignment, NameFloor floor) {
    auto name_end = assignment.at;
    if (assignment.separator != Separator::Colon)
        while (name_end > floor.at && is_blank(line[name_end - 1]))
            --name_end;
    if (auto key = subscript_key(line, floor.at, name_end))
        return is_secret_key_name(*key) ? std::optional(SecretName{name_end, false, 0}) : std::nullopt;
    if (assignment.separator == Separator::Equals || assignment.separator == Separator::Arrow) {
        if (auto open = quoted_name_start(line, floor.at, name_end)) {
            if (!follows_name_boundary(line, *open) ||
                !is_secret_key_name(line.substr(*open + 1, name_end - *open - 2)))
                return std::nullopt;
            return SecretName{*open, true, line[*open]};
        }
    }
    auto name_start = name_end;
    while (name_start > floor.at && is_name_character(line[name_start - 1]))
        --name_start;
    if (name_start == name_end)
        return std::nullopt;
    auto name = percent_decoded(line.substr(name_start, name_end - name_start));
    auto const inner = name.find_last_of(kDecodedBoundaries);
    // The symbol's colon may be the one the walk took for an assignment of its own.
    bool const symbol = assignment.separator == Separator::Arrow && name_start > 0 && line[name_start - 1] == ':' &&
                        follows_name_boundary(line, name_start - 1);
    if (inner != std::string::npos)
        name.erase(0, inner + 1);
    else if (!(name_start == floor.at && floor.encoded) && !symbol && !follows_name_boundary(line, name_start))
        return std::nullopt;
    if (!is_secret_key_name(name) ||
        (assignment.separator == Separator::Colon && is_compared(line, floor.at, name_start)))
        return std::nullopt;
    char const before = name_start > 0 ? line[name_start - 1] : 0;
    return SecretName{name_start, symbol, is_quote(before) || before == '`' ? before : char(0)};
}

// Where a bare value ends: at a blank, ; & # , a quote, a closing bracket or an angle bracket.
constexpr std::string_view kBareValueStops = " \t;&#,\"'<>`}]";

// The walk over a line's assignments; it counts the parentheses it passes, since a name and a colon
// inside a parameter list (`login(user: User, password: string)`) declare a type, not a value.
class AssignedSecrets {
public:
    std::optional<Replacement> operator()(std::string_view line, std::size_t from) {
        NameFloor floor{from, false};
        for (auto found = next_assignment(line, from); found; found = next_assignment(line, found->at + found->size)) {
            auto const name = secret_name(line, *found, floor);
            floor = {found->at + found->size, found->separator == Separator::Encoded};
            count_parentheses(line, found->at);
            if (!name)
                continue;
            auto value = found->at + found->size;
            if (found->separator != Separator::Encoded)
                value = skip_blanks(line, value);
            if (auto masked = masked_value(line, *found, *name, value))
                return masked;
        }
        return std::nullopt;
    }

private:
    std::optional<Replacement> masked_value(std::string_view line, Assignment const& found, SecretName const& name,
                                            std::size_t value) const {
        if (value >= line.size())
            return std::nullopt;
        // "password: " + pw, `password=`: the quote the name stands in ends there; no value follows.
        if (name.quote != 0 && line[value] == name.quote && !name.marked &&
            (found.separator == Separator::Colon || name.quote == '`'))
            return std::nullopt;
        if (found.separator == Separator::Colon) {
            if (m_parentheses > 0 && is_parameter_type(line, value))
                return std::nullopt;
            return masked_colon_value(line, value, {kBareValueStops});
        }
        if (is_quote(line[value]))
            return masked_quoted(line, value);
        // A bare name and an arrow is an arrow function: only a string after it is a value.
        if (found.separator == Separator::Arrow && !name.marked)
            return std::nullopt;
        return masked_value_at(line, value, {kBareValueStops, found.separator == Separator::Encoded});
    }

    // login(user: User, password: string): inside parentheses, a type that a comma or the closing
    // parenthesis follows declares a parameter; anything else there is a value.
    static bool is_parameter_type(std::string_view line, std::size_t value) {
        auto const end = type_end(line, value);
        return end && *end < line.size() && (line[*end] == ',' || line[*end] == ')');
    }

    void count_parentheses(std::string_view line, std::size_t to) {
        for (; m_counted < to; ++m_counted) {
            if (line[m_counted] == '(')
                ++m_parentheses;
            else if (line[m_counted] == ')' && m_parentheses > 0)
                --m_parentheses;
        }
    }

    std::size_t m_counted = 0;
    std::size_t m_parentheses = 0;
};

} // namespace

std::string mask_assigned_secrets(std::string_view line) {
    return replace_each(line, AssignedSecrets{});
}

} // namespace quelvarn::agent::detail
