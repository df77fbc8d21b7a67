/*
 * Works on UTF-8 one Unicode scalar at a time through a shared decoder that hands each caller byte
 * ranges, so counting, cutting, validating, trimming and escaping agree on where scalars start and
 * end. Ill-formed bytes arrive as one negative scalar per subpart, and each caller counts, copies,
 * keeps or replaces them rather than failing. The remaining helpers classify scalars through ICU
 * properties, lowercase text fully or byte by byte, and handle quotes and URL schemes on plain
 * bytes.
 */
#include <core/text.h>

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quelvarn::core {

namespace {

// Calls visit(start, end, scalar) for each decoded scalar; scalar < 0 marks an ill-formed subpart.
template <typename Visit> void for_each_scalar(std::string_view text, Visit&& visit) {
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    int32_t const length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        int32_t start = offset;
        UChar32 scalar;
        // U8_NEXT decodes the scalar at offset and moves offset past it, even past an ill-formed
        // sequence, so the loop always advances and ends.
        U8_NEXT(bytes, offset, length, scalar);
        if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(offset), scalar))
            return;
    }
}

} // namespace

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    // An ill-formed subpart counts as one scalar, so the result never exceeds the byte count.
    for_each_scalar(utf8, [&](std::size_t, std::size_t, UChar32) {
        ++count;
        return true;
    });
    return count;
}

std::string_view first_scalars(std::string_view utf8, std::size_t count) {
    std::size_t end = 0;
    std::size_t taken = 0;
    // Stops once count scalars are taken; end is the byte after the last one, so a count of 0
    // gives an empty view and one above the total gives the whole text.
    for_each_scalar(utf8, [&](std::size_t, std::size_t next, UChar32) {
        if (taken == count)
            return false;
        ++taken;
        end = next;
        return true;
    });
    return utf8.substr(0, end);
}

std::string excerpt(std::string_view utf8, std::size_t limit) {
    auto const kept = first_scalars(utf8, limit);
    // Equal sizes mean nothing was cut: with limit 3, "abc" comes back as is, while "abcd" becomes
    // "abc…".
    if (kept.size() == utf8.size())
        return std::string(utf8);
    return std::string(kept) + "\u2026";
}

bool is_valid_utf8(std::string_view bytes) {
    // Starts true, so empty input is valid; the first negative scalar sets false and stops the
    // walk.
    bool valid = true;
    for_each_scalar(bytes, [&](std::size_t, std::size_t, UChar32 scalar) {
        valid = scalar >= 0;
        return valid;
    });
    return valid;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_scalar(bytes, [&](std::size_t start, std::size_t end, UChar32 scalar) {
        // Each ill-formed subpart becomes one U+FFFD, written as its three UTF-8 bytes; other
        // scalars keep their original bytes.
        if (scalar < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(start, end - start));
        return true;
    });
    return out;
}

bool is_white_space(char32_t scalar) {
    return u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

// Splits only on '\n', so a preceding '\r' stays on its line and the views point into text.
// "a\n\nb" gives "a", "", "b"; a trailing newline adds no empty line, and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_alphanumeric(char32_t scalar) {
    auto const code = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string replace_scalars(std::string_view utf8, bool (*keep)(char32_t scalar), std::string_view replacement) {
    std::string out;
    out.reserve(utf8.size());
    for_each_scalar(utf8, [&](std::size_t start, std::size_t end, UChar32 scalar) {
        // Ill-formed subparts never reach keep and are replaced too; each rejected scalar gets its
        // own copy of replacement.
        if (scalar >= 0 && keep(static_cast<char32_t>(scalar)))
            out.append(utf8.substr(start, end - start));
        else
            out.append(replacement);
        return true;
    });
    return out;
}

std::string_view trim_white_space(std::string_view utf8) {
    // utf8.size() marks "nothing kept yet", as no scalar starts there. Ill-formed bytes are kept.
    // For "  ab " first_kept is 2 and end_kept 4, giving "ab"; blank or empty input gives an empty
    // view.
    std::size_t first_kept = utf8.size();
    std::size_t end_kept = 0;
    for_each_scalar(utf8, [&](std::size_t start, std::size_t end, UChar32 scalar) {
        if (scalar < 0 || !u_isUWhiteSpace(scalar)) {
            if (first_kept == utf8.size())
                first_kept = start;
            end_kept = end;
        }
        return true;
    });
    if (first_kept == utf8.size())
        return utf8.substr(0, 0);
    return utf8.substr(first_kept, end_kept - first_kept);
}

std::optional<char32_t> next_scalar(std::string_view utf8, std::size_t& offset) {
    auto const* bytes = reinterpret_cast<uint8_t const*>(utf8.data());
    auto const length = static_cast<int32_t>(utf8.size());
    auto position = static_cast<int32_t>(offset);
    UChar32 scalar;
    // U8_NEXT reads the byte at offset, so callers keep offset below the size; offset moves on
    // even past ill-formed bytes, letting a caller continue.
    U8_NEXT(bytes, position, length, scalar);
    offset = static_cast<std::size_t>(position);
    if (scalar < 0)
        return std::nullopt;
    return static_cast<char32_t>(scalar);
}

std::string escape_control_characters(std::string_view utf8, LineBreaks line_breaks) {
    constexpr char kHex[] = "0123456789abcdef";
    // Keep leaves '\n' and '\t' raw, but '\r' is escaped in both modes.
    bool const keep = line_breaks == LineBreaks::Keep;
    std::string out;
    out.reserve(utf8.size());
    for_each_scalar(utf8, [&](std::size_t start, std::size_t end, UChar32 scalar) {
        if (scalar < 0)
            out += "\xEF\xBF\xBD";
        else if (keep && (scalar == '\n' || scalar == '\t'))
            out += static_cast<char>(scalar);
        else if (scalar == '\n')
            out += "\\n";
        else if (scalar == '\r')
            out += "\\r";
        else if (scalar == '\t')
            out += "\\t";
        else if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F))
            out += std::string{'\\', 'u', '0', '0', kHex[(scalar >> 4) & 0xF], kHex[scalar & 0xF]};
        else
            out.append(utf8.substr(start, end - start));
        return true;
    });
    return out;
}

bool is_letter(char32_t scalar) {
    // u_isalpha tests the letter general categories, narrower than the Alphabetic property in
    // is_alphanumeric.
    return u_isalpha(static_cast<UChar32>(scalar));
}

bool is_decimal_digit(char32_t scalar) {
    return u_isdigit(static_cast<UChar32>(scalar));
}

bool is_upper_case_letter(char32_t scalar) {
    return u_charType(static_cast<UChar32>(scalar)) == U_UPPERCASE_LETTER;
}

bool is_lower_case_letter(char32_t scalar) {
    return u_charType(static_cast<UChar32>(scalar)) == U_LOWERCASE_LETTER;
}

std::string to_lower_full(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale gives full, language-neutral case mapping, so the output length can differ
    // from the input's.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
    // The size check comes first because std::equal reads as many bytes from right as left has.
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(),
                                                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered)
        c = ascii_lower(c);
    return lowered;
}

std::string escape_quotes(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string_view strip_matching_quotes(std::string_view value) {
    // Stripped only when both ends carry the same quote; "'a\"" stays as is, and "\"\"" becomes
    // empty.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string lower_case_url_scheme(std::string_view url) {
    std::string result(url);
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return result;
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    // The scheme is everything before the first colon; any byte outside the scheme set leaves the
    // URL unchanged.
    if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char))
        return result;
    for (std::size_t index = 0; index < colon; ++index)
        result[index] = ascii_lower(result[index]);
    return result;
}

} // namespace quelvarn::core
