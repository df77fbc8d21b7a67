// An assignment to a secret name wherever it stands on a line.
#include <algorithm>
#include <array>
#include <vector>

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

// Where a bare value ends: at a blank, ; & # , a quote or an angle bracket, and at a closing bracket
// whose opening stands before the name (Brackets::closing).
constexpr std::string_view kBareValueStops = " \t;&#,\"'<>`";

// Words that declare the function whose parameter list follows them, or that only stand in a
// declaration before its name (a method's modifiers); a function without a name has the first kind
// right before its parentheses.
constexpr std::array<std::string_view, 5> kFunctionWords = {"def", "function", "fn", "func", "fun"};
constexpr std::array<std::string_view, 11> kDeclarationWords = {"public",  "private", "protected", "internal",
                                                                "static",  "async",   "override",  "abstract",
                                                                "virtual", "suspend", "class"};
// Longer words are neither; the bound keeps the look back before each parenthesis short.
constexpr std::size_t kMaxLookBackBytes = 64;

bool is_word_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '$';
}

bool is_one_of(std::string_view word, auto const& words) {
    return std::ranges::find(words, word) != words.end();
}

// The word that ends right before `end` (blanks before `end` skipped), no longer than the bound.
std::string_view word_before(std::string_view line, std::size_t& end) {
    auto const lowest = end > kMaxLookBackBytes ? end - kMaxLookBackBytes : 0;
    while (end > lowest && is_blank(line[end - 1]))
        --end;
    auto start = end;
    while (start > lowest && is_word_character(line[start - 1]))
        --start;
    auto const word = line.substr(start, end - start);
    end = start;
    return word;
}

// Whether the parenthesis at `open` opens a declaration's parameter list by what stands before it:
// `def login(`, `public login(`, `pub fn login(`, `function (`, `async (`.
bool declares_before(std::string_view line, std::size_t open) {
    auto at = open;
    auto const name = word_before(line, at);
    if (is_one_of(name, kFunctionWords) || name == "async")
        return true;
    if (name.empty())
        return false;
    auto const before = word_before(line, at);
    return is_one_of(before, kFunctionWords) || is_one_of(before, kDeclarationWords);
}

// Whether what follows the parenthesis that closes at `close` makes its list a declaration's: a return
// type (`-> bool`, `): boolean`), a body (`{`) or an arrow function's arrow.
bool declares_after(std::string_view line, std::size_t close) {
    auto const at = skip_blanks(line, close + 1);
    auto const rest = line.substr(at);
    return rest.starts_with("->") || rest.starts_with("=>") || rest.starts_with('{') ||
           (rest.starts_with(':') && !rest.starts_with("::") && !rest.starts_with(":="));
}

// The brackets open at a place of a line, counted forward once (also inside strings, where a bracket
// is rare and costs at most a shorter mask). Inside parentheses, a type after a secret's name and colon
// (`login(user: User, password: string)`) is a parameter's in a declaration and a value anywhere else
// (a call, a log line's fields): one that only what follows the closing parenthesis can tell about
// waits for it.
class Brackets {
public:
    // Counts up to `to` (places only move forward), settling the types that wait for a parenthesis
    // closed on the way: kept in a declaration, else added to `masked`.
    void count_to(std::string_view line, std::size_t to, std::vector<Replacement>& masked) {
        for (; m_counted < to; ++m_counted) {
            char const c = line[m_counted];
            if (c == '(')
                m_declared.push_back(declares_before(line, m_counted));
            else if (c == ')' && !m_declared.empty())
                close_parenthesis(line, masked);
            else if (c == '[' || c == '{')
                ++open_count(c);
            else if ((c == ']' || c == '}') && open_count(c) > 0)
                --open_count(c);
        }
    }

    // The closing brackets whose opening stands before the place counted to.
    std::string closing() const {
        std::string brackets;
        if (!m_declared.empty())
            brackets += ')';
        if (m_square > 0)
            brackets += ']';
        if (m_braces > 0)
            brackets += '}';
        return brackets;
    }

    bool inside_parentheses() const { return !m_declared.empty(); }
    bool inside_declaration() const { return !m_declared.empty() && m_declared.back(); }

    // A type's mask that the innermost parenthesis's end settles.
    void wait(Replacement type) { m_waiting.push_back({m_declared.size(), std::move(type)}); }

    // At the line's end: what still waits stands in a list that does not close here, taken as a value.
    void finish(std::vector<Replacement>& masked) {
        for (auto& waiting : m_waiting)
            masked.push_back(std::move(waiting.type));
        m_waiting.clear();
    }

    bool waiting() const { return !m_waiting.empty(); }

private:
    void close_parenthesis(std::string_view line, std::vector<Replacement>& masked) {
        auto const depth = m_declared.size();
        if (!m_waiting.empty() && m_waiting.back().depth == depth) {
            bool const declaration = declares_after(line, m_counted);
            for (; !m_waiting.empty() && m_waiting.back().depth == depth; m_waiting.pop_back())
                if (!declaration)
                    masked.push_back(std::move(m_waiting.back().type));
        }
        m_declared.pop_back();
    }

    std::size_t& open_count(char bracket) { return bracket == '[' || bracket == ']' ? m_square : m_braces; }

    struct Waiting {
        std::size_t depth = 0;
        Replacement type;
    };

    std::size_t m_counted = 0;
    // One for each open parenthesis, innermost last: whether what stands before it declares.
    std::vector<bool> m_declared;
    std::size_t m_square = 0;
    std::size_t m_braces = 0;
    std::vector<Waiting> m_waiting;
};

// The walk over a line's assignments: each secret's value masked as far as it reaches, the walk going
// on after it.
class AssignedSecrets {
public:
    std::vector<Replacement> operator()(std::string_view line) {
        std::vector<Replacement> masked;
        NameFloor floor;
        for (auto found = next_assignment(line, 0); found;) {
            auto const name = secret_name(line, *found, floor);
            floor = {found->at + found->size, found->separator == Separator::Encoded};
            if (name) {
                m_brackets.count_to(line, found->at, masked);
                if (auto value = masked_value(line, *found, *name)) {
                    floor = {value->end, false};
                    if (m_waits)
                        m_brackets.wait(std::move(*value));
                    else
                        masked.push_back(std::move(*value));
                }
            }
            found = next_assignment(line, floor.at);
        }
        if (m_brackets.waiting())
            m_brackets.count_to(line, line.size(), masked);
        m_brackets.finish(masked);
        std::ranges::sort(masked, {}, &Replacement::begin);
        return masked;
    }

private:
    std::optional<Replacement> masked_value(std::string_view line, Assignment const& found, SecretName const& name) {
        m_waits = false;
        auto value = found.at + found.size;
        if (found.separator != Separator::Encoded)
            value = skip_blanks(line, value);
        if (value >= line.size())
            return std::nullopt;
        // "password: " + pw, `password=`: the quote the name stands in ends there; no value follows.
        if (name.quote != 0 && line[value] == name.quote && !name.marked &&
            (found.separator == Separator::Colon || name.quote == '`'))
            return std::nullopt;
        m_stops = std::string(kBareValueStops) + m_brackets.closing();
        BareStops const stops{m_stops, found.separator == Separator::Encoded};
        if (found.separator == Separator::Colon) {
            if (m_brackets.inside_parentheses() && is_parameter_type(line, value)) {
                if (m_brackets.inside_declaration())
                    return std::nullopt;
                m_waits = true;
            }
            return masked_colon_value(line, value, stops);
        }
        // A bare name and an arrow is an arrow function: only a string after it is a value.
        if (found.separator == Separator::Arrow && !name.marked && !is_quote(line[value]))
            return std::nullopt;
        return masked_value_at(line, value, stops);
    }

    // login(user: User, password: string): inside parentheses, a type that a comma or the closing
    // parenthesis follows names a parameter's type, if the list is a declaration's.
    static bool is_parameter_type(std::string_view line, std::size_t value) {
        auto const end = type_end(line, value);
        return end && *end < line.size() && (line[*end] == ',' || line[*end] == ')');
    }

    Brackets m_brackets;
    std::string m_stops;
    // Whether the value just masked is a parameter's type that the end of its list settles.
    bool m_waits = false;
};

} // namespace

std::string mask_assigned_secrets(std::string_view line) {
    return replaced(line, AssignedSecrets{}(line));
}

} // namespace quelvarn::agent::detail
