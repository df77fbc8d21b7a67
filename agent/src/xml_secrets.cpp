// XML elements and attributes named like a secret.
#include <algorithm>
#include <expected>
#include <vector>

#include <core/text.h>

#include "ascii.h"
#include "secret_shapes.h"

namespace quelvarn::agent::detail {

namespace {

constexpr std::string_view kCdataOpening = "<![CDATA[";
constexpr std::string_view kCdataClosing = "]]>";

bool is_xml_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_xml_name_character(char c) {
    return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
}

std::size_t name_end_at(std::string_view line, std::size_t at) {
    while (at < line.size() && is_xml_name_character(line[at]))
        ++at;
    return at;
}

struct Attribute {
    std::string_view name;
    std::size_t value_begin = 0; // inside the quotes
    std::size_t value_end = 0;
};

// One start tag: its name, its attributes and where it ends.
struct StartTag {
    std::string_view name;
    std::vector<Attribute> attributes;
    std::size_t end = 0; // past its '>'
    bool empty_element = false;
};

// The start tag whose name begins at `name` (after its '<'): name="value" attributes separated by
// white space up to '>' or "/>". For anything else (a generic type such as List<Token, Value> among
// them) where reading it stopped, so that no byte is read twice in search of a tag.
std::expected<StartTag, std::size_t> start_tag_at(std::string_view line, std::size_t name) {
    StartTag tag;
    auto at = name_end_at(line, name);
    tag.name = line.substr(name, at - name);
    for (;;) {
        auto const next = skip_blanks(line, at);
        if (next >= line.size())
            return std::unexpected(next);
        if (line[next] == '>' || line.substr(next, 2) == "/>") {
            tag.empty_element = line[next] == '/';
            tag.end = next + (tag.empty_element ? 2 : 1);
            return tag;
        }
        if (next == at || !is_xml_name_start(line[next]))
            return std::unexpected(next);
        auto const attribute_end = name_end_at(line, next);
        if (attribute_end + 1 >= line.size() || line[attribute_end] != '=' || !is_quote(line[attribute_end + 1]))
            return std::unexpected(attribute_end);
        auto const closed = quoted_end(line, attribute_end + 1);
        if (!closed)
            return std::unexpected(line.size());
        tag.attributes.push_back({line.substr(next, attribute_end - next), attribute_end + 2, *closed - 1});
        at = *closed;
    }
}

bool names_a_secret(std::string_view line, StartTag const& tag) {
    return std::ranges::any_of(tag.attributes, [&](Attribute const& attribute) {
        bool const naming = core::equal_ignoring_ascii_case(attribute.name, "key") ||
                            core::equal_ignoring_ascii_case(attribute.name, "name");
        return naming &&
               is_secret_key_name(line.substr(attribute.value_begin, attribute.value_end - attribute.value_begin));
    });
}

// The next "]]>" at or after a place; places only move forward, so the line is searched once.
class CdataClosings {
public:
    explicit CdataClosings(std::string_view line)
        : m_line(line) {}
    std::size_t at_or_after(std::size_t from) {
        if (!m_searched || (m_found != npos && m_found < from)) {
            m_found = m_line.find(kCdataClosing, from);
            m_searched = true;
        }
        return m_found;
    }

private:
    std::string_view m_line;
    std::size_t m_found = npos;
    bool m_searched = false;
};

// The element's text after its start tag, when its end tag follows on the line: masked (a CDATA
// section's inside), blanks around it kept; nothing for an empty text.
std::optional<Replacement> masked_element_text(std::string_view line, StartTag const& tag, CdataClosings& closings) {
    auto const end_tag = fmt::format("</{}>", tag.name);
    auto begin = tag.end;
    auto end = std::min(line.find('<', begin), line.size());
    if (line.substr(begin).starts_with(kCdataOpening)) {
        begin += kCdataOpening.size();
        end = closings.at_or_after(begin);
        if (end == npos || !line.substr(end + kCdataClosing.size()).starts_with(end_tag))
            return std::nullopt;
    } else if (!line.substr(end).starts_with(end_tag)) {
        return std::nullopt;
    }
    while (begin < end && is_blank(line[begin]))
        ++begin;
    while (end > begin && is_blank(line[end - 1]))
        --end;
    if (begin == end)
        return std::nullopt;
    return Replacement{begin, end, std::string(SECRET_MASK)};
}

} // namespace

std::string mask_xml_secrets(std::string_view line) {
    std::string out;
    std::size_t copied = 0;
    auto replace = [&](Replacement const& part) {
        out.append(line.substr(copied, part.begin - copied));
        out += part.text;
        copied = part.end;
    };
    CdataClosings closings(line);
    for (auto open = line.find('<'); open != npos; open = line.find('<', open + 1)) {
        if (open + 1 >= line.size() || !is_xml_name_start(line[open + 1]))
            continue;
        auto tag = start_tag_at(line, open + 1);
        if (!tag) {
            open = std::max(open, tag.error() - 1);
            continue;
        }
        bool const named_secret = names_a_secret(line, *tag);
        auto const value = std::ranges::find_if(tag->attributes, [](Attribute const& attribute) {
            return core::equal_ignoring_ascii_case(attribute.name, "value");
        });
        if (named_secret && value != tag->attributes.end() && value->value_begin < value->value_end)
            replace({value->value_begin, value->value_end, std::string(SECRET_MASK)});
        open = tag->end - 1;
        if (tag->empty_element || !(is_secret_key_name(tag->name) || (named_secret && value == tag->attributes.end())))
            continue;
        if (auto text = masked_element_text(line, *tag, closings)) {
            replace(*text);
            open = text->end - 1;
        }
    }
    out.append(line.substr(copied));
    return out;
}

} // namespace quelvarn::agent::detail
