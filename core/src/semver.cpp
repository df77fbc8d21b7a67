/*
 * Parses semantic versions of the form `major.minor.patch[-pre][+build]` and comma-separated
 * version requirements, and orders and matches versions against them. Parsing consumes a
 * string_view from the front: helpers take digits, dotted identifiers, operators and wildcards and
 * advance the view, while a Position names the part being read for error texts. A requirement is a
 * list of comparators, each an operator with a major number and optional minor, patch and
 * pre-release. version_satisfies needs every comparator to match and then applies a further rule
 * to pre-release versions; build metadata takes no part in requirements.
 */
#include <core/semver.h>

#include <algorithm>

#include <fmt/format.h>

namespace quelvarn::core {

namespace {

enum class Position { Major, Minor, Patch, Pre, Build };

std::string_view position_name(Position position) {
    switch (position) {
    case Position::Major:
        return "major version number";
    case Position::Minor:
        return "minor version number";
    case Position::Patch:
        return "patch version number";
    case Position::Pre:
        return "pre-release identifier";
    case Position::Build:
        return "build metadata";
    }
    return "";
}

CoreError parse_error(std::string text) {
    return CoreError::invalid_input(std::move(text));
}

// At the end of the text the error names the part cut short, otherwise it quotes the offending
// character: `1.x.0` gives `unexpected character 'x' while parsing minor version number`.
CoreError unexpected_input(std::string_view rest, Position position) {
    if (rest.empty())
        return parse_error(fmt::format("unexpected end of input while parsing {}", position_name(position)));
    return parse_error(
        fmt::format("unexpected character '{}' while parsing {}", rest.front(), position_name(position)));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a number without a leading zero from the front of `text`, which is advanced past it.
Result<std::uint64_t> numeric_identifier(std::string_view& text, Position position) {
    std::size_t length = 0;
    while (length < text.size() && is_digit(text[length]))
        ++length;
    if (length == 0)
        return fail(unexpected_input(text, position));
    // `0` alone is allowed, `01` is not.
    if (length > 1 && text[0] == '0')
        return fail(parse_error(fmt::format("invalid leading zero in {}", position_name(position))));
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < length; ++index) {
        auto digit = static_cast<std::uint64_t>(text[index] - '0');
        // Checks before multiplying that value*10+digit stays within 64 bits: 18446744073709551615
        // is accepted, while 18446744073709551616 fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10)
            return fail(parse_error(fmt::format("value of {} exceeds the largest number", position_name(position))));
        value = value * 10 + digit;
    }
    text.remove_prefix(length);
    return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
Result<std::string> dotted_identifiers(std::string_view& text, Position position) {
    std::size_t length = 0;
    std::size_t segment_start = 0;
    for (;;) {
        while (length < text.size() && is_identifier_char(text[length]))
            ++length;
        auto segment = text.substr(segment_start, length - segment_start);
        // An empty segment fails, as in `1.0.0-`, `1.0.0-a..b` or the trailing dot of `1.0.0-a.`.
        if (segment.empty())
            return fail(parse_error(fmt::format("empty identifier segment in {}", position_name(position))));
        if (position == Position::Pre && segment.size() > 1 && segment[0] == '0' &&
            std::all_of(segment.begin(), segment.end(), is_digit))
            return fail(parse_error(fmt::format("invalid leading zero in {}", position_name(position))));
        if (length < text.size() && text[length] == '.') {
            ++length;
            segment_start = length;
            continue;
        }
        break;
    }
    // The result keeps its dots, e.g. `rc.1`; the scan stops at the first character that is
    // neither an identifier character nor a dot, such as a '+' after a pre-release.
    std::string result(text.substr(0, length));
    text.remove_prefix(length);
    return result;
}

Status expect_dot(std::string_view& text, Position after) {
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        return {};
    }
    if (text.empty())
        return fail(parse_error(fmt::format("unexpected end of input after {}", position_name(after))));
    return fail(parse_error(fmt::format("unexpected character '{}' after {}", text.front(), position_name(after))));
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// Numbers without leading zeros compare by length and then digit by digit, so `9` < `10`; a
// numeric identifier sorts below an alphanumeric one, and alphanumerics compare by byte value, so
// `Beta` < `alpha`.
std::strong_ordering compare_identifier(std::string_view left, std::string_view right) {
    bool left_numeric = all_digits(left);
    bool right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

// In `left.empty() <=> right.empty()` an empty pre-release (true) compares greater than a
// non-empty one (false), so 1.0.0 > 1.0.0-rc.
std::strong_ordering compare_pre(std::string_view left, std::string_view right) {
    // No pre-release sorts after any pre-release of the same version.
    if (left.empty() || right.empty())
        return left.empty() <=> right.empty();
    for (;;) {
        auto left_end = left.find('.');
        auto right_end = right.find('.');
        auto order = compare_identifier(left.substr(0, left_end), right.substr(0, right_end));
        if (order != 0)
            return order;
        // When one list runs out with all shared identifiers equal, the one that ran out is lower:
        // `alpha` < `alpha.1`.
        if (left_end == std::string_view::npos || right_end == std::string_view::npos)
            return (left_end == std::string_view::npos) == (right_end == std::string_view::npos)
                       ? std::strong_ordering::equal
                       : (left_end == std::string_view::npos ? std::strong_ordering::less
                                                             : std::strong_ordering::greater);
        left.remove_prefix(left_end + 1);
        right.remove_prefix(right_end + 1);
    }
}

// Build metadata may have leading zeros: value first, then the fewer zeros lower.
std::strong_ordering compare_build_identifier(std::string_view left, std::string_view right) {
    if (!all_digits(left) || !all_digits(right))
        return compare_identifier(left, right);
    // Strips leading zeros, leaving an empty view for all zeros; `007` and `7` then tie on value,
    // and the size check puts `7` first.
    auto strip = [](std::string_view text) { return text.substr(std::min(text.find_first_not_of('0'), text.size())); };
    if (auto order = compare_identifier(strip(left), strip(right)); order != 0)
        return order;
    return left.size() <=> right.size();
}

// No build metadata sorts first; then identifier by identifier, a shorter list lower.
std::strong_ordering compare_build(std::string_view left, std::string_view right) {
    if (left.empty() || right.empty())
        return !left.empty() <=> !right.empty();
    for (;;) {
        auto left_end = left.find('.');
        auto right_end = right.find('.');
        if (auto order = compare_build_identifier(left.substr(0, left_end), right.substr(0, right_end)); order != 0)
            return order;
        bool left_done = left_end == std::string_view::npos;
        bool right_done = right_end == std::string_view::npos;
        if (left_done || right_done)
            return !left_done <=> !right_done;
        left.remove_prefix(left_end + 1);
        right.remove_prefix(right_end + 1);
    }
}

// A wildcard at the front: '*', 'x' or 'X'.
bool take_wildcard(std::string_view& text) {
    if (!text.empty() && (text.front() == '*' || text.front() == 'x' || text.front() == 'X')) {
        text.remove_prefix(1);
        return true;
    }
    return false;
}

// Only spaces count as blanks; a tab is an unexpected character.
void skip_blanks(std::string_view& text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
}

VersionOp take_op(std::string_view& text, bool& explicit_op) {
    explicit_op = true;
    auto take = [&](std::size_t length, VersionOp op) {
        text.remove_prefix(length);
        return op;
    };
    // Two-character operators are tried before their one-character prefixes, so `>=` is not read
    // as `>` followed by `=`.
    if (text.starts_with(">="))
        return take(2, VersionOp::GreaterEq);
    if (text.starts_with("<="))
        return take(2, VersionOp::LessEq);
    if (text.starts_with('='))
        return take(1, VersionOp::Exact);
    if (text.starts_with('>'))
        return take(1, VersionOp::Greater);
    if (text.starts_with('<'))
        return take(1, VersionOp::Less);
    if (text.starts_with('~'))
        return take(1, VersionOp::Tilde);
    if (text.starts_with('^'))
        return take(1, VersionOp::Caret);
    // No operator means caret, with explicit_op false so a later wildcard can replace it: `1.2`
    // behaves as `^1.2`.
    explicit_op = false;
    return VersionOp::Caret;
}

// One comparator from the front of `text`; `position` ends as the last part read, for error texts.
Result<VersionComparator> comparator(std::string_view& text, Position& position) {
    VersionComparator result;
    bool explicit_op = false;
    result.op = take_op(text, explicit_op);
    skip_blanks(text);
    position = Position::Major;
    result.major = TRY(numeric_identifier(text, position));
    bool minor_wildcard = false;
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        position = Position::Minor;
        // `1.*` without an operator becomes a Wildcard comparator with minor unset; with one, as
        // in `>=1.*`, the operator stays and the unset minor makes any minor match.
        if (take_wildcard(text)) {
            minor_wildcard = true;
            if (!explicit_op)
                result.op = VersionOp::Wildcard;
        } else {
            result.minor = TRY(numeric_identifier(text, position));
        }
    }
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        position = Position::Patch;
        if (take_wildcard(text)) {
            if (!explicit_op)
                result.op = VersionOp::Wildcard;
        } else if (minor_wildcard) {
            // After a wildcard minor only a wildcard patch may follow, so `1.*.3` is rejected.
            return fail(parse_error("unexpected character after wildcard in version requirement"));
        } else {
            result.patch = TRY(numeric_identifier(text, position));
        }
    }
    // Pre-release and build follow only a full major.minor.patch; after `1.2`, a '-' is left for
    // the caller, which reports that it expected a comma.
    if (result.patch && text.starts_with('-')) {
        text.remove_prefix(1);
        position = Position::Pre;
        result.pre = TRY(dotted_identifiers(text, position));
    }
    if (result.patch && text.starts_with('+')) {
        text.remove_prefix(1);
        position = Position::Build;
        // Build metadata is checked for syntax and then dropped, so requirements never compare it.
        TRY(dotted_identifiers(text, position));
    }
    skip_blanks(text);
    return result;
}

// A left-out minor or patch matches anything, so `=1.2` matches 1.2.7; the pre-release must equal
// the comparator's, so `=1.2` does not match 1.2.7-rc.
bool matches_exact(VersionComparator const& c, SemanticVersion const& v) {
    if (v.major != c.major || (c.minor && v.minor != *c.minor) || (c.patch && v.patch != *c.patch))
        return false;
    return v.pre == c.pre;
}

// Greater (sign 1) or less (sign -1) than the comparator, a left-out number deciding nothing.
bool matches_beyond(VersionComparator const& c, SemanticVersion const& v, int sign) {
    auto beyond = [sign](std::uint64_t have, std::uint64_t want) { return sign > 0 ? have > want : have < want; };
    if (v.major != c.major)
        return beyond(v.major, c.major);
    // `>1.2` rejects 1.2.9: with the minor equal and no patch given, nothing is beyond.
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return beyond(v.minor, *c.minor);
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return beyond(v.patch, *c.patch);
    // With all three numbers equal the pre-release decides, so `>1.2.3-alpha` matches 1.2.3 and
    // 1.2.3-beta.
    auto order = compare_pre(v.pre, c.pre);
    return sign > 0 ? order > 0 : order < 0;
}

// `~1.2.3` allows 1.2.x for x ≥ 3, `~1.2` any 1.2 patch and `~1` any 1.x.y; where the version has
// no higher patch, its pre-release must be no lower than the comparator's.
bool matches_tilde(VersionComparator const& c, SemanticVersion const& v) {
    if (v.major != c.major || (c.minor && v.minor != *c.minor))
        return false;
    if (c.patch && v.patch != *c.patch)
        return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) >= 0;
}

// Keeps the leftmost non-zero number fixed: `^1.2.3` allows 1.2.3 up to below 2.0.0, `^0.2.3` only
// 0.2.x for x ≥ 3, `^0.0.3` only 0.0.3; `^1.2` allows 1.x for x ≥ 2, and `^0.2` any 0.2 patch.
bool matches_caret(VersionComparator const& c, SemanticVersion const& v) {
    if (v.major != c.major)
        return false;
    if (!c.minor)
        return true;
    auto minor = *c.minor;
    if (!c.patch)
        return c.major > 0 ? v.minor >= minor : v.minor == minor;
    auto patch = *c.patch;
    if (c.major > 0) {
        if (v.minor != minor)
            return v.minor > minor;
        if (v.patch != patch)
            return v.patch > patch;
    } else if (minor > 0) {
        if (v.minor != minor)
            return false;
        if (v.patch != patch)
            return v.patch > patch;
    } else if (v.minor != minor || v.patch != patch) {
        return false;
    }
    return compare_pre(v.pre, c.pre) >= 0;
}

bool matches(VersionComparator const& c, SemanticVersion const& v) {
    switch (c.op) {
    case VersionOp::Exact:
    case VersionOp::Wildcard:
        return matches_exact(c, v);
    case VersionOp::Greater:
        return matches_beyond(c, v, 1);
    case VersionOp::GreaterEq:
        return matches_exact(c, v) || matches_beyond(c, v, 1);
    case VersionOp::Less:
        return matches_beyond(c, v, -1);
    case VersionOp::LessEq:
        return matches_exact(c, v) || matches_beyond(c, v, -1);
    case VersionOp::Tilde:
        return matches_tilde(c, v);
    case VersionOp::Caret:
        return matches_caret(c, v);
    }
    return false;
}

// The check after each comma fails when a 33rd comparator would follow.
constexpr std::size_t kMaxComparators = 32;

} // namespace

// Numbers first, then pre-release; build metadata is ignored, so 1.0.0+a and 1.0.0+b compare
// equal.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right) {
    if (auto order = left.major <=> right.major; order != 0)
        return order;
    if (auto order = left.minor <=> right.minor; order != 0)
        return order;
    if (auto order = left.patch <=> right.patch; order != 0)
        return order;
    return compare_pre(left.pre, right.pre);
}

// Breaks ties by build metadata: 1.0.0 < 1.0.0+1 < 1.0.0+01 < 1.0.0+a.
std::strong_ordering compare_versions_with_build(SemanticVersion const& left, SemanticVersion const& right) {
    if (auto order = compare_versions(left, right); order != 0)
        return order;
    return compare_build(left.build, right.build);
}

// Accepts only the full form with nothing around it, so no blanks, no leading `v` and all three
// numbers: `1.2` fails with an unexpected end after the minor version number.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.empty())
        return fail(parse_error("empty string, expected a semver version"));
    SemanticVersion version;
    version.major = TRY(numeric_identifier(text, Position::Major));
    TRY_VOID(expect_dot(text, Position::Major));
    version.minor = TRY(numeric_identifier(text, Position::Minor));
    TRY_VOID(expect_dot(text, Position::Minor));
    version.patch = TRY(numeric_identifier(text, Position::Patch));
    auto last = Position::Patch;
    if (text.starts_with('-')) {
        text.remove_prefix(1);
        version.pre = TRY(dotted_identifiers(text, Position::Pre));
        last = Position::Pre;
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        version.build = TRY(dotted_identifiers(text, Position::Build));
        last = Position::Build;
    }
    // Anything left over, such as the space in `1.2.3 `, is reported with the last part read.
    if (!text.empty())
        return fail(parse_error(fmt::format("unexpected character '{}' after {}", text.front(), position_name(last))));
    return version;
}

Result<VersionRequirement> parse_version_requirement(std::string_view text) {
    skip_blanks(text);
    VersionRequirement requirement;
    auto rest = text;
    // A lone `*`, `x` or `X`, blanks aside, returns a requirement with no comparators.
    if (take_wildcard(rest)) {
        skip_blanks(rest);
        if (rest.empty())
            return requirement;
        if (rest.starts_with(','))
            return fail(parse_error("a wildcard must be the only comparator of a version requirement"));
        return fail(parse_error("unexpected character after wildcard in version requirement"));
    }
    if (text.empty())
        return fail(parse_error("unexpected end of input while parsing major version number"));
    for (;;) {
        auto position = Position::Major;
        // `before` keeps the comparator's start so a failure there can be checked for a wildcard,
        // which gives the clearer message for `>=1.0, *`.
        auto before = text;
        auto parsed = comparator(text, position);
        if (!parsed) {
            auto wildcard_rest = before;
            if (take_wildcard(wildcard_rest)) {
                skip_blanks(wildcard_rest);
                if (wildcard_rest.empty() || wildcard_rest.starts_with(','))
                    return fail(parse_error("a wildcard must be the only comparator of a version requirement"));
            }
            return fail(parsed.error());
        }
        requirement.comparators.push_back(std::move(*parsed));
        // A requirement ends only right after a comparator; a trailing comma leaves empty text for
        // the next comparator, which then fails at the major number.
        if (text.empty())
            return requirement;
        if (!text.starts_with(','))
            return fail(
                parse_error(fmt::format("expected comma after {}, found '{}'", position_name(position), text.front())));
        text.remove_prefix(1);
        skip_blanks(text);
        if (requirement.comparators.size() + 1 > kMaxComparators)
            return fail(parse_error("too many comparators in a version requirement"));
    }
}

bool version_satisfies(VersionRequirement const& requirement, SemanticVersion const& version) {
    // Every comparator must match, so an empty list matches every version here.
    for (auto const& comparator_entry : requirement.comparators)
        if (!matches(comparator_entry, version))
            return false;
    // A pre-release version also needs a comparator naming the same major.minor.patch with a
    // pre-release of its own: `^1.2.3-alpha` allows 1.2.3-beta but not 1.2.4-beta, and a lone `*`
    // allows no pre-release. A comparator with minor or patch left out never qualifies.
    if (version.pre.empty())
        return true;
    for (auto const& c : requirement.comparators)
        if (c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty())
            return true;
    return false;
}

} // namespace quelvarn::core
