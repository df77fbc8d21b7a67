#include <support/support_text.h>

#include <cstdlib>
#include <optional>

#include <agent/redaction.h>
#include <core/text.h>

namespace quelvarn::support {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

std::optional<std::string_view> home_folder() {
    for (char const* name : {"HOME", "USERPROFILE"}) {
        char const* value = std::getenv(name);
        if (value && core::is_valid_utf8(value))
            return std::string_view(value);
    }
    return std::nullopt;
}

// The quote and line characters are ASCII, which never occurs inside a multi-byte sequence, so a
// pass over bytes treats every scalar value alike.
std::string drop_quoted_parts(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            if (quoted) {
                out += '"';
                out += kEllipsis;
                out += '"';
            }
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Each line with its secrets masked; its line end (and a carriage return before it) stays for the
// cleaning that follows.
std::string mask_secrets(std::string_view text) {
    std::string out;
    agent::RedactionState key;
    for (;;) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        bool const carriage_return = line.ends_with('\r');
        if (carriage_return)
            line.remove_suffix(1);
        out += agent::redact_secrets(line, key);
        if (carriage_return)
            out += '\r';
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

} // namespace

std::string shorten_home_path(std::string_view text) {
    auto home = home_folder();
    if (!home || home->size() < 2 || !text.starts_with(*home))
        return std::string(text);
    return "~" + std::string(text.substr(home->size()));
}

std::string clean_support_text(std::string_view text) {
    auto cleaned = shorten_home_path(core::trim_white_space(drop_quoted_parts(mask_secrets(text))));
    if (core::scalar_count(cleaned) <= kSupportTextMaxScalars)
        return cleaned;
    std::string cut(core::first_scalars(cleaned, kSupportTextMaxScalars));
    cut += kEllipsis;
    return cut;
}

} // namespace quelvarn::support
