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
    auto tail = detail::trailing_punctuation(value);
    if (is_quote(value.front()))
        return fmt::format("{}{}{}{}", head, value.front(), SECRET_MASK, tail);
    return fmt::format("{}{}{}", head, SECRET_MASK, trim_quotes(tail));
}

bool is_token_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-';
}

bool is_token_word(std::string_view word) {
    if (std::ranges::any_of(TOKEN_PREFIXES, [&](std::string_view prefix) {
            return word.size() >= prefix.size() + 8 && word.starts_with(prefix);
        }))
        return true;
    return std::ranges::any_of(LONG_TOKEN_PREFIXES, [&](LongTokenPrefix const& shape) {
        if (word.size() < shape.prefix.size() + shape.min_body || !word.starts_with(shape.prefix))
            return false;
        return !shape.alphanumeric_body || std::ranges::all_of(word.substr(shape.prefix.size()), is_ascii_alnum);
    });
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

} // namespace

void track_private_key(std::string_view line, PrivateKeyState& state) {
    if (state.inside) {
        if (is_key_footer(line))
            state.inside = false;
    } else if (is_key_header(line)) {
        state.inside = true;
    }
}

std::string redact_secrets(std::string_view line, PrivateKeyState& state) {
    if (state.inside) {
        track_private_key(line, state);
        return std::string(SECRET_MASK);
    }
    if (is_key_header(line)) {
        state.inside = true;
        return fmt::format("{} (private key removed)", SECRET_MASK);
    }
    if (auto masked = mask_define_call(line))
        return std::move(*masked);
    if (auto masked = mask_assignment(line))
        return std::move(*masked);
    // The shapes that stand anywhere on a line, then the token words.
    auto masked = detail::mask_secret_members(line);
    masked = detail::mask_address_passwords(masked);
    masked = detail::mask_query_secrets(masked);
    masked = detail::mask_mysql_passwords(masked);
    return mask_token_words(masked);
}

std::string redact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    PrivateKeyState state;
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
