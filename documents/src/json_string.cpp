#include "json_string.h"

#include <cstdint>

#include "utf8_scalars.h"

namespace quelvarn::documents::detail {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes` (whose first byte is not
// ASCII), or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes) {
    auto byte = [&](std::size_t at) { return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at]) : 0; };
    auto continuation = [&](std::size_t at, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
        return byte(at) >= low && byte(at) <= high;
    };
    auto const lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        auto const low = lead == 0xE0 ? 0xA0 : 0x80;
        auto const high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        auto const low = lead == 0xF0 ? 0x90 : 0x80;
        auto const high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

void append_escape(std::string& out, std::uint8_t byte) {
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
}

std::optional<char32_t> hex_unit(std::string_view four) {
    if (four.size() < 4)
        return std::nullopt;
    char32_t unit = 0;
    for (char const digit : four.substr(0, 4)) {
        unit <<= 4;
        if (digit >= '0' && digit <= '9')
            unit |= static_cast<char32_t>(digit - '0');
        else if (digit >= 'a' && digit <= 'f')
            unit |= static_cast<char32_t>(digit - 'a' + 10);
        else if (digit >= 'A' && digit <= 'F')
            unit |= static_cast<char32_t>(digit - 'A' + 10);
        else
            return std::nullopt;
    }
    return unit;
}

// The escape at the start of `json` (at its backslash) appended to `out`; the bytes it took, or 0.
std::size_t read_escape(std::string_view json, std::string& out) {
    if (json.size() < 2)
        return 0;
    switch (json[1]) {
    case '"':
    case '\\':
    case '/':
        out += json[1];
        return 2;
    case 'b':
        out += '\b';
        return 2;
    case 'f':
        out += '\f';
        return 2;
    case 'n':
        out += '\n';
        return 2;
    case 'r':
        out += '\r';
        return 2;
    case 't':
        out += '\t';
        return 2;
    case 'u':
        break;
    default:
        return 0;
    }
    auto const unit = hex_unit(json.substr(2));
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF))
        return 0;
    if (*unit < 0xD800 || *unit > 0xDBFF) {
        append_utf8(out, *unit);
        return 6;
    }
    // A high surrogate counts only with the low one escaped right after it.
    if (json.substr(6, 2) != "\\u")
        return 0;
    auto const low = hex_unit(json.substr(8));
    if (!low || *low < 0xDC00 || *low > 0xDFFF)
        return 0;
    append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
    return 12;
}

} // namespace

bool append_json_escaped(std::string& out, std::string_view text) {
    std::size_t run = 0; // start of the bytes not yet appended
    std::size_t at = 0;
    while (at < text.size()) {
        auto const byte = static_cast<std::uint8_t>(text[at]);
        if (byte >= 0x80) {
            auto const length = utf8_sequence_length(text.substr(at));
            if (length == 0)
                return false;
            at += length;
        } else if (byte >= 0x20 && byte != '"' && byte != '\\') {
            ++at;
        } else {
            out.append(text, run, at - run);
            append_escape(out, byte);
            run = ++at;
        }
    }
    out.append(text, run, at - run);
    return true;
}

std::optional<std::size_t> read_json_string(std::string_view json, std::string& out) {
    if (json.empty() || json.front() != '"')
        return std::nullopt;
    // The text of a whole document is megabytes: room for all of it at once, rather than growing into
    // fresh memory again and again. The decoded text is never longer than the literal.
    std::size_t end = 1;
    for (;;) {
        end = json.find('"', end);
        if (end == std::string_view::npos)
            return std::nullopt;
        // A quote after an odd run of backslashes is escaped; the opening quote ends every run.
        std::size_t backslashes = 0;
        while (json[end - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            break;
        ++end;
    }
    out.reserve(out.size() + end - 1);
    std::size_t run = 1;
    std::size_t at = 1;
    while (at < json.size()) {
        auto const byte = static_cast<std::uint8_t>(json[at]);
        if (byte == '"') {
            out.append(json, run, at - run);
            return at + 1;
        }
        if (byte < 0x20)
            return std::nullopt;
        if (byte >= 0x80) {
            auto const length = utf8_sequence_length(json.substr(at));
            if (length == 0)
                return std::nullopt;
            at += length;
        } else if (byte == '\\') {
            out.append(json, run, at - run);
            auto const taken = read_escape(json.substr(at), out);
            if (taken == 0)
                return std::nullopt;
            at += taken;
            run = at;
        } else {
            ++at;
        }
    }
    return std::nullopt;
}

} // namespace quelvarn::documents::detail
