#include <agent/redaction.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <core/text.h>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent {

namespace {

constexpr std::string_view kKeyHeaderOpening = "-----BEGIN";
constexpr std::string_view kKeyFooterOpening = "-----END";
constexpr std::string_view kBoundaryDashes = "-----";
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
// A word with a short prefix is a token once this many characters follow the prefix.
constexpr std::size_t kMinTokenBody = 8;
// A cloud access-key id: its prefix and sixteen capitals or digits.
constexpr std::size_t kCloudKeyIdLength = 20;
constexpr std::string_view kJsonWebTokenStart = "eyJ";
constexpr std::size_t kMinJsonWebTokenHeader = 10;

using detail::is_ascii_alnum;
using detail::is_quote;
using detail::npos;
using detail::quoted_mask;

std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && is_quote(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back()))
        text.remove_suffix(1);
    return text;
}

// The text without its leading white space.
std::string_view trim_leading_white_space(std::string_view text) {
    std::size_t kept = 0;
    for (auto next = kept; next < text.size(); kept = next) {
        auto const scalar = core::next_scalar(text, next);
        if (!scalar || !core::is_white_space(*scalar))
            break;
    }
    return text.substr(kept);
}

// A private key's block on a line: from its BEGIN boundary to past its END boundary, or to the end of
// the line (`end` npos) when the block goes on.
struct KeyBlock {
    std::size_t begin = 0;
    std::size_t end = npos;
};

// The key blocks of one line, in turn. Where the search for an END boundary got to is kept, so that a
// line of many boundaries is still read once.
class KeyBlockFinder {
public:
    explicit KeyBlockFinder(std::string_view line)
        : m_line(line) {}

    // The next block at or after `from`. At the line's start (`from` 0) a key file's header opens one:
    // the BEGIN boundary (after white space) on a line that holds PRIVATE KEY, whatever comes first
    // (a certificate ahead of the key). After other text the boundary must be whole, name a private
    // key, and be followed by the end of the line, a quote or an escape (a key in a string), or by the
    // rest of the block up to its END (a key flattened with blanks); so prose naming the boundary is
    // no key.
    std::optional<KeyBlock> next(std::size_t from) {
        if (from == 0) {
            auto const lead = m_line.size() - trim_leading_white_space(m_line).size();
            if (m_line.substr(lead).starts_with(kKeyHeaderOpening)) {
                auto const label = m_line.find(kPrivateKeyLabel, lead + kKeyHeaderOpening.size());
                if (label != npos)
                    return KeyBlock{lead, end_after(label + kPrivateKeyLabel.size())};
            }
        }
        for (auto at = m_line.find(kKeyHeaderOpening, from); at != npos; at = m_line.find(kKeyHeaderOpening, at + 1)) {
            auto const label = at + kKeyHeaderOpening.size();
            auto const close = m_line.find(kBoundaryDashes, label);
            if (close == npos)
                return std::nullopt;
            auto const name = m_line.substr(label, close - label);
            if (!name.starts_with(' ') || name.find(kPrivateKeyLabel) == npos)
                continue;
            auto const after = close + kBoundaryDashes.size();
            auto const rest = detail::skip_blanks(m_line, after);
            if (rest == m_line.size() || is_quote(m_line[rest]) || m_line[rest] == '\\' || footer_from(after) != npos)
                return KeyBlock{at, end_after(after)};
        }
        return std::nullopt;
    }

private:
    // The first END boundary at or after `from`; asked with places that only move forward.
    std::size_t footer_from(std::size_t from) {
        if (!m_searched || (m_footer != npos && m_footer < from)) {
            m_footer = m_line.find(kKeyFooterOpening, from);
            m_searched = true;
        }
        return m_footer;
    }

    // Past the END boundary at or after `from`: npos when there is none, the line's end when it is cut.
    std::size_t end_after(std::size_t from) {
        auto const footer = footer_from(from);
        if (footer == npos)
            return npos;
        auto const close = m_line.find(kBoundaryDashes, footer + kKeyFooterOpening.size());
        return close == npos ? m_line.size() : close + kBoundaryDashes.size();
    }

    std::string_view m_line;
    std::size_t m_footer = npos;
    bool m_searched = false;
};

// Every key block of the line at or after `from`, in order; the last may go on past the line. After
// a block ends, the rest of the line may open another (a certificate and its key, two keys in an
// array, flattened into one string).
std::vector<KeyBlock> key_blocks(std::string_view line, std::size_t from) {
    std::vector<KeyBlock> blocks;
    // Most lines hold no boundary at all: they are ruled out before the white space is measured.
    if (line.find(kKeyHeaderOpening, from) == npos)
        return blocks;
    KeyBlockFinder finder(line);
    for (auto block = finder.next(from); block; block = block->end == npos ? std::nullopt : finder.next(block->end))
        blocks.push_back(*block);
    return blocks;
}

// Past the END boundary that closes a key block on this line: one that opens the line (after white
// space), or a private key's whole END boundary wherever it stands (in a string, after a comment
// marker: where a block's BEGIN is found too); nothing when none does.
std::optional<std::size_t> footer_line_end(std::string_view line) {
    auto footer = line.find(kKeyFooterOpening);
    if (footer == npos)
        return std::nullopt;
    auto const lead = line.size() - trim_leading_white_space(line).size();
    if (line.substr(lead).starts_with(kKeyFooterOpening)) {
        auto const close = line.find(kBoundaryDashes, lead + kKeyFooterOpening.size());
        return close == npos ? line.size() : close + kBoundaryDashes.size();
    }
    for (; footer != npos; footer = line.find(kKeyFooterOpening, footer + 1)) {
        auto const label = footer + kKeyFooterOpening.size();
        auto const close = line.find(kBoundaryDashes, label);
        if (close == npos)
            return std::nullopt;
        auto const name = line.substr(label, close - label);
        if (name.starts_with(' ') && name.find(kPrivateKeyLabel) != npos)
            return close + kBoundaryDashes.size();
    }
    return std::nullopt;
}

// '' or "" with nothing after it that would make it part of a longer value: an empty value, which
// holds no secret.
bool is_empty_quoted(std::string_view value) {
    if (value.size() < 2 || !is_quote(value[0]) || value[1] != value[0])
        return false;
    return value.size() == 2 || detail::is_blank(value[2]) || std::string_view(";,)]}").find(value[2]) != npos;
}

// A define() call's first argument longer than this is no name.
constexpr std::size_t kMaxDefineNameBytes = 128;

// define('NAME', value) with a secret name, each such call on the line: its value, up to the call's
// closing parenthesis (the line's end when it does not close there), masked with its quotes kept and
// one blank after the comma; an empty value stays.
std::optional<detail::Replacement> next_define_value(std::string_view line, std::size_t from) {
    constexpr std::string_view opening = "define(";
    for (auto start = line.find(opening, from); start != npos; start = line.find(opening, start + 1)) {
        auto const name_start = start + opening.size();
        auto const comma =
            line.substr(0, std::min(line.size(), name_start + kMaxDefineNameBytes)).find(',', name_start);
        if (comma == npos)
            continue;
        auto const name = trim_quotes(core::trim_white_space(line.substr(name_start, comma - name_start)));
        if (name.find(')') != npos || !is_secret_key_name(name))
            continue;
        auto const close = detail::closing_bracket_end(line, name_start - 1);
        auto const value_end = close ? *close - 1 : line.size();
        auto const value = core::trim_white_space(line.substr(comma + 1, value_end - comma - 1));
        if (value.empty() || (value.size() == 2 && is_empty_quoted(value)))
            continue;
        return detail::Replacement{comma + 1, value_end, fmt::format(" {}", quoted_mask(value.front()))};
    }
    return std::nullopt;
}

// A value's mask: after its opening quote and before its trailing punctuation; an unquoted value's
// punctuation is kept without quotes.
std::string masked_value(std::string_view value) {
    auto tail = detail::trailing_punctuation(value);
    if (is_quote(value.front()))
        return fmt::format("{}{}{}", value.front(), SECRET_MASK, tail);
    return fmt::format("{}{}", SECRET_MASK, trim_quotes(tail));
}

// key = value, key: value and key => value with a secret key name at the line's start: the rest of the
// line masked. Nothing when the key is not secret, when the line's first '=' compares (==, !=, <=, >=:
// no key opens such a line), and when the value is empty.
std::optional<std::string> mask_assignment(std::string_view line) {
    auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos || detail::is_comparison(line, separator) ||
        !is_secret_key_name(line.substr(0, separator)))
        return std::nullopt;
    auto const arrow = line.substr(separator).starts_with("=>");
    auto after = line.substr(separator + (arrow ? 2 : 1));
    auto value = trim_leading_white_space(after);
    // Nothing to mask: no value, or only the quotes of an empty one (and white space after them).
    auto const quotes_end = std::min(value.find_first_not_of("'\""), value.size());
    if (trim_leading_white_space(value.substr(quotes_end)).empty() || is_empty_quoted(value))
        return std::nullopt;
    auto head = line.substr(0, line.size() - value.size());
    return fmt::format("{}{}", head, masked_value(value));
}

// token<TAB>value: the one field after the tabs that follow a secret key name at the start of the
// line. A row with more fields is a table's, whose first column may well be called token or password.
std::string mask_tab_field(std::string_view line) {
    auto const tab = line.find('\t', line.size() - trim_leading_white_space(line).size());
    if (tab == npos)
        return std::string(line);
    auto const key = line.substr(0, tab);
    if (key.find_first_of("=:") != npos || !is_secret_key_name(key))
        return std::string(line);
    auto const field_start = line.find_first_not_of('\t', tab);
    if (field_start == npos)
        return std::string(line);
    auto const field_end = std::min(line.find('\t', field_start), line.size());
    if (!core::trim_white_space(line.substr(field_end)).empty())
        return std::string(line);
    auto const value = core::trim_white_space(line.substr(field_start, field_end - field_start));
    if (value.empty())
        return std::string(line);
    auto const value_start = static_cast<std::size_t>(value.data() - line.data());
    return fmt::format("{}{}{}", line.substr(0, value_start), masked_value(value),
                       line.substr(value_start + value.size()));
}

bool is_token_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-';
}

bool is_token_word(std::string_view word) {
    if (std::ranges::any_of(TOKEN_PREFIXES, [&](std::string_view prefix) {
            return word.size() >= prefix.size() + kMinTokenBody && word.starts_with(prefix);
        }))
        return true;
    return std::ranges::any_of(LONG_TOKEN_PREFIXES, [&](LongTokenPrefix const& shape) {
        if (word.size() < shape.prefix.size() + shape.min_body || !word.starts_with(shape.prefix))
            return false;
        return !shape.alphanumeric_body || std::ranges::all_of(word.substr(shape.prefix.size()), is_ascii_alnum);
    });
}

bool starts_like_token(std::string_view word) {
    return std::ranges::any_of(TOKEN_PREFIXES, [&](std::string_view prefix) { return word.starts_with(prefix); }) ||
           std::ranges::any_of(LONG_TOKEN_PREFIXES,
                               [&](LongTokenPrefix const& shape) { return word.starts_with(shape.prefix); });
}

// What may stand between a token's part at the end of a line and its rest at the start of the next:
// blanks, a string's quotes, a concatenating '+', a continuing backslash.
bool is_wrap_filler(char c) {
    return c == ' ' || c == '\t' || is_quote(c) || c == '+' || c == '\\';
}

bool is_upper_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `word`, starting a line, looks like the rest of the key whose part `open_token` ended the line
// before: a cloud key id is twenty capitals and digits in all; another key's body holds a digit or
// letters of both cases, which the next sentence's first word does not.
bool continues_key_body(std::string_view open_token, std::string_view word) {
    if (open_token.starts_with("AKIA") || open_token.starts_with("ASIA"))
        return open_token.size() + word.size() == kCloudKeyIdLength &&
               std::ranges::all_of(open_token, is_upper_or_digit) && std::ranges::all_of(word, is_upper_or_digit);
    bool const digit = std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; });
    bool const upper = std::ranges::any_of(word, [](char c) { return c >= 'A' && c <= 'Z'; });
    bool const lower = std::ranges::any_of(word, [](char c) { return c >= 'a' && c <= 'z'; });
    return digit || (upper && lower);
}

// The line with its first word masked when that word carries on the token the line before ended with:
// together they make a token, the word looks like a key's body, and a token already whole before it is
// followed by a body of its own length, not by the next sentence's first word.
std::optional<std::string> mask_continued_token(std::string_view line, std::string_view open_token) {
    if (open_token.empty())
        return std::nullopt;
    std::size_t start = 0;
    while (start < line.size() && is_wrap_filler(line[start]))
        ++start;
    auto end = start;
    while (end < line.size() && is_token_character(line[end]))
        ++end;
    auto const word = line.substr(start, end - start);
    if (word.empty() || !is_token_word(fmt::format("{}{}", open_token, word)) || !continues_key_body(open_token, word))
        return std::nullopt;
    if (is_token_word(open_token) && word.size() < kMinTokenBody)
        return std::nullopt;
    return fmt::format("{}{}{}", line.substr(0, start), SECRET_MASK, line.substr(end));
}

// The key reduced to ASCII letters and digits, lower-cased. Underscores are dropped as well so that
// secretKey, SECRET_KEY and secret_key read alike.
std::string reduced_key(std::string_view key) {
    std::string reduced;
    for (char c : key)
        if (is_ascii_alnum(c))
            reduced += core::ascii_lower(c);
    return reduced;
}

bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// SMTP_PASS, smtpPass, pass: the key's last word, after any other character or where a lower-case
// letter meets a capital, is "pass" (not the end of a word such as bypass or compass).
bool ends_with_pass_word(std::string_view key) {
    while (!key.empty() && !is_ascii_alnum(key.back()))
        key.remove_suffix(1);
    constexpr std::string_view word = "pass";
    if (key.size() < word.size() || !core::equal_ignoring_ascii_case(key.substr(key.size() - word.size()), word))
        return false;
    auto const start = key.size() - word.size();
    if (start == 0 || !is_ascii_alnum(key[start - 1]))
        return true;
    return key[start] == 'P' && is_lower_or_digit(key[start - 1]);
}

// How the line reads once its key blocks are taken out: each block becomes the mask.
std::string without_key_blocks(std::string_view line, std::vector<KeyBlock> const& blocks) {
    std::vector<detail::Replacement> masks;
    for (auto const& block : blocks)
        masks.push_back({block.begin, block.end == npos ? line.size() : block.end, std::string(SECRET_MASK)});
    return detail::replaced(line, masks);
}

// The rules after the key block's, each on what the one before left: a token going on from the line
// before, define() calls, the assignment that opens the line, the shapes that stand anywhere, the
// token words. No rule ends the line's scan: one that keeps an empty value or masks its own leaves the
// rest of the line to the others.
std::string redact_outside_key(std::string_view line, RedactionState& state) {
    auto const before = std::exchange(state.carry, carry_of_line(line));
    auto masked = mask_continued_token(line, before.open_token).value_or(std::string(line));
    masked = detail::replace_each(masked, next_define_value);
    if (auto assigned = mask_assignment(masked))
        masked = std::move(*assigned);
    masked = mask_tab_field(masked);
    masked = detail::mask_named_values(masked, before.names_next_value);
    masked = detail::mask_header_values(masked);
    masked = detail::mask_secret_members(masked);
    masked = detail::mask_address_passwords(masked);
    masked = detail::mask_assigned_secrets(masked);
    masked = detail::mask_command_passwords(masked);
    masked = detail::mask_netrc_password(masked);
    masked = detail::mask_xml_secrets(masked);
    return mask_token_words(masked);
}

// Past a JSON web token that starts at `start` (at a word's start): "eyJ…" of at least ten characters,
// a dot, a second part, a dot and a third part that may be empty, all base64url; npos when none does.
std::size_t json_web_token_end(std::string_view line, std::size_t start) {
    auto part_end = [&](std::size_t at) {
        while (at < line.size() && is_token_character(line[at]))
            ++at;
        return at;
    };
    if (line.substr(start, kJsonWebTokenStart.size()) != kJsonWebTokenStart)
        return npos;
    auto const header_end = part_end(start);
    if (header_end - start < kMinJsonWebTokenHeader || header_end >= line.size() || line[header_end] != '.')
        return npos;
    auto const payload_end = part_end(header_end + 1);
    if (payload_end == header_end + 1 || payload_end >= line.size() || line[payload_end] != '.')
        return npos;
    return part_end(payload_end + 1);
}

} // namespace

void track_secret_state(std::string_view line, RedactionState& state) {
    std::size_t from = 0;
    if (state.inside_private_key) {
        auto const footer = footer_line_end(line);
        if (!footer) {
            state.carry = {};
            return;
        }
        // The rest of the END line may open the next key.
        from = *footer;
    }
    auto const blocks = key_blocks(line, from);
    state.inside_private_key = !blocks.empty() && blocks.back().end == npos;
    state.carry = state.inside_private_key ? LineCarry{} : carry_of_line(line);
}

std::string open_token_at_end(std::string_view line) {
    auto end = line.size();
    while (end > 0 && is_wrap_filler(line[end - 1]))
        --end;
    auto start = end;
    while (start > 0 && is_token_character(line[start - 1]))
        --start;
    auto const word = line.substr(start, end - start);
    return starts_like_token(word) ? std::string(word) : std::string();
}

LineCarry carry_of_line(std::string_view line) {
    return {open_token_at_end(line), detail::names_next_line_value(line)};
}

std::string redact_secrets(std::string_view line, RedactionState& state) {
    if (state.inside_private_key) {
        track_secret_state(line, state);
        return std::string(SECRET_MASK);
    }
    auto const blocks = key_blocks(line, 0);
    if (blocks.empty())
        return redact_outside_key(line, state);
    // A key file's header line is the note alone; keys in a string or after a name leave the text
    // around them to the other rules.
    std::string shown;
    auto const lead = line.size() - trim_leading_white_space(line).size();
    if (blocks.size() == 1 && blocks.front().begin == lead && blocks.front().end == npos) {
        shown = fmt::format("{} (private key removed)", SECRET_MASK);
    } else {
        RedactionState around;
        shown = redact_outside_key(without_key_blocks(line, blocks), around);
    }
    track_secret_state(line, state);
    return shown;
}

std::string redact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    RedactionState state;
    for (;;) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        out += redact_secrets(line, state);
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

bool is_secret_key_name(std::string_view key) {
    static auto const reduced_names = [] {
        std::vector<std::string> names;
        std::ranges::transform(SECRET_KEY_NAMES, std::back_inserter(names), reduced_key);
        std::ranges::transform(MORE_SECRET_KEY_NAMES, std::back_inserter(names), reduced_key);
        return names;
    }();
    auto const decoded = detail::percent_decoded(key);
    auto reduced = reduced_key(decoded);
    if (reduced.empty())
        return false;
    return ends_with_pass_word(decoded) || std::ranges::any_of(reduced_names, [&](std::string const& name) {
               return std::string_view(reduced).ends_with(name);
           });
}

std::string mask_token_words(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t position = 0;
    while (position < line.size()) {
        if (!is_token_character(line[position])) {
            out += line[position++];
            continue;
        }
        if (auto const token_end = json_web_token_end(line, position); token_end != npos) {
            out += SECRET_MASK;
            position = token_end;
            continue;
        }
        auto end = position;
        while (end < line.size() && is_token_character(line[end]))
            ++end;
        auto word = line.substr(position, end - position);
        if (is_token_word(word))
            out += SECRET_MASK;
        else
            out += word;
        position = end;
    }
    return out;
}

} // namespace quelvarn::agent
