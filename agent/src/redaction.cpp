#include <agent/redaction.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <core/text.h>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent {

namespace {

constexpr std::string_view kKeyHeaderOpening = "-----BEGIN";
constexpr std::string_view kKeyFooterOpening = "-----END";
// A word with a short prefix is a token once this many characters follow the prefix.
constexpr std::size_t kMinTokenBody = 8;

using detail::is_ascii_alnum;
using detail::is_quote;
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
    auto trimmed = core::trim_white_space(text);
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_key_header(std::string_view line) {
    // Most lines hold no boundary at all: they are ruled out before the white space is measured.
    if (line.find(kKeyHeaderOpening) == std::string_view::npos)
        return false;
    auto text = trim_leading_white_space(line);
    return text.size() >= 10 && text.starts_with(kKeyHeaderOpening) &&
           text.find("PRIVATE KEY") != std::string_view::npos;
}

bool is_key_footer(std::string_view line) {
    return line.find(kKeyFooterOpening) != std::string_view::npos &&
           trim_leading_white_space(line).starts_with(kKeyFooterOpening);
}

// define('NAME', value) with a secret name: the value is masked, its quotes kept.
std::optional<std::string> mask_define_call(std::string_view line) {
    constexpr std::string_view opening = "define(";
    auto start = line.find(opening);
    if (start == std::string_view::npos)
        return std::nullopt;
    auto name_start = start + opening.size();
    auto comma = line.find(',', name_start);
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto name = trim_quotes(core::trim_white_space(line.substr(name_start, comma - name_start)));
    if (!is_secret_key_name(name))
        return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string_view::npos || close < comma)
        return std::nullopt;
    auto value = core::trim_white_space(line.substr(comma + 1, close - comma - 1));
    if (value.empty())
        return std::nullopt;
    return fmt::format("{} {}{}", line.substr(0, comma + 1), quoted_mask(value.front()), line.substr(close));
}

// A value's mask: after its opening quote and before its trailing punctuation; an unquoted value's
// punctuation is kept without quotes.
std::string masked_value(std::string_view value) {
    auto tail = detail::trailing_punctuation(value);
    if (is_quote(value.front()))
        return fmt::format("{}{}{}", value.front(), SECRET_MASK, tail);
    return fmt::format("{}{}", SECRET_MASK, trim_quotes(tail));
}

// key = value and key: value with a secret key name. Empty when the key is not secret.
std::optional<std::string> mask_assignment(std::string_view line) {
    auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos || !is_secret_key_name(line.substr(0, separator)))
        return std::nullopt;
    auto after = line.substr(separator + 1);
    auto value = trim_leading_white_space(after);
    if (core::trim_white_space(value).empty())
        return std::string(line);
    auto head = line.substr(0, line.size() - value.size());
    return fmt::format("{}{}", head, masked_value(value));
}

// token<TAB>value: the field after the tabs that follow a secret key name at the start of the line.
std::string mask_tab_field(std::string_view line) {
    constexpr auto npos = std::string_view::npos;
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

// The line with its first word masked when that word carries on the token the line before ended with:
// together they make a token, and a token already whole before it is followed by a body of its own
// length, not by the next sentence's first word.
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
    if (word.empty() || !is_token_word(fmt::format("{}{}", open_token, word)))
        return std::nullopt;
    if (is_token_word(open_token) && word.size() < kMinTokenBody)
        return std::nullopt;
    return fmt::format("{}{}{}", line.substr(0, start), SECRET_MASK, line.substr(end));
}

// The key percent-decoded and reduced to ASCII letters and digits, lower-cased. Underscores are
// dropped as well so that secretKey, SECRET_KEY and secret_key read alike.
std::string reduced_key(std::string_view key) {
    std::string reduced;
    for (char c : detail::percent_decoded(key))
        if (is_ascii_alnum(c))
            reduced += core::ascii_lower(c);
    return reduced;
}

} // namespace

void track_secret_state(std::string_view line, RedactionState& state) {
    if (state.inside_private_key) {
        if (is_key_footer(line))
            state.inside_private_key = false;
        state.open_token.clear();
    } else if (is_key_header(line)) {
        state.inside_private_key = true;
        state.open_token.clear();
    } else {
        state.open_token = open_token_at_end(line);
    }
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

std::string redact_secrets(std::string_view line, RedactionState& state) {
    if (state.inside_private_key) {
        track_secret_state(line, state);
        return std::string(SECRET_MASK);
    }
    if (is_key_header(line)) {
        track_secret_state(line, state);
        return fmt::format("{} (private key removed)", SECRET_MASK);
    }
    auto const continued = mask_continued_token(line, state.open_token);
    state.open_token = open_token_at_end(line);
    std::string_view const text = continued ? std::string_view(*continued) : line;
    if (auto masked = mask_define_call(text))
        return std::move(*masked);
    if (auto masked = mask_assignment(text))
        return std::move(*masked);
    // The shapes that stand anywhere on a line, then the token words.
    auto masked = mask_tab_field(text);
    masked = detail::mask_secret_members(masked);
    masked = detail::mask_address_passwords(masked);
    masked = detail::mask_assigned_secrets(masked);
    masked = detail::mask_mysql_passwords(masked);
    return mask_token_words(masked);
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
        std::array<std::string, SECRET_KEY_NAMES.size()> names;
        std::ranges::transform(SECRET_KEY_NAMES, names.begin(), reduced_key);
        return names;
    }();
    auto reduced = reduced_key(key);
    if (reduced.empty())
        return false;
    return std::ranges::any_of(reduced_names,
                               [&](std::string const& name) { return std::string_view(reduced).ends_with(name); });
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
