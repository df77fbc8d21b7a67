/*
 * Tokenizes XML in place with no copying. next() looks at the byte at m_at and takes one of three
 * paths: markup, a well-formed reference, or text. Each path returns a view into the input and
 * moves m_at past what it read. Start tags push their names onto m_open, and each end tag must
 * match the top name. Faults carry the byte offset where they were found.
 */
#include "xml_pull.h"

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::documents {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Longer bodies are not references; the '&' then belongs to the text and fails where text is read.
constexpr std::size_t kMaxReferenceBody = 64;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Any of these bytes ends a tag name; the name may therefore be empty.
bool ends_name(char c) {
    return is_blank(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '\'' || c == '"' || c == '&';
}

} // namespace

// Example: "w:t" gives "t"; only the first colon splits, so "a:b:c" gives "b:c".
std::string_view local_name(std::string_view qualified) {
    auto const colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Example: "&amp;" finds ';' at index 4 and returns 5. "&;" returns 0 because the body is empty,
// and "&a b;" returns 0 because of the blank. No ';' within 66 bytes also returns 0.
std::size_t reference_length(std::string_view text) {
    auto const limit = std::min(text.size(), kMaxReferenceBody + 2);
    for (std::size_t index = 1; index < limit; ++index) {
        char const c = text[index];
        if (c == ';')
            return index > 1 ? index + 1 : 0;
        if (is_blank(c) || c == '<' || c == '&')
            return 0;
    }
    return 0;
}

XmlPullReader::XmlPullReader(std::string_view xml)
    : m_xml(xml) {
    if (m_xml.starts_with(kByteOrderMark))
        m_at = kByteOrderMark.size();
}

core::CoreError XmlPullReader::fault(std::string_view description, std::size_t at) const {
    return core::CoreError::invalid_input(fmt::format("{} at byte {}", description, at));
}

core::Result<XmlEvent> XmlPullReader::next() {
    // Once the input is used up, every later call returns Eof.
    if (m_at >= m_xml.size())
        return XmlEvent{XmlEvent::Kind::Eof, {}};
    if (m_xml[m_at] == '<')
        return markup();
    // An '&' that starts no well-formed reference falls through, and text() takes it as text.
    if (m_xml[m_at] == '&') {
        if (auto const length = reference_length(m_xml.substr(m_at))) {
            XmlEvent event{XmlEvent::Kind::Reference, m_xml.substr(m_at + 1, length - 2)};
            m_at += length;
            return event;
        }
    }
    return text();
}

XmlEvent XmlPullReader::text() {
    auto const start = m_at;
    // A leading bad '&' is stepped over so the text event is never empty. The scan then stops at
    // '<' or at the next well-formed reference, and any other '&' stays in the text.
    auto scan = m_at + (m_xml[m_at] == '&' ? 1 : 0);
    for (;;) {
        scan = m_xml.find_first_of("<&", scan);
        if (scan == std::string_view::npos) {
            scan = m_xml.size();
            break;
        }
        if (m_xml[scan] == '<' || reference_length(m_xml.substr(scan)) != 0)
            break;
        ++scan;
    }
    m_at = scan;
    return {XmlEvent::Kind::Text, m_xml.substr(start, scan - start)};
}

core::Result<XmlEvent> XmlPullReader::markup() {
    auto const rest = m_xml.substr(m_at);
    // The specific "<!" forms must be tested before the general "<!" fault; the XML declaration is
    // caught by "<?".
    if (rest.starts_with("<?"))
        return skip_until("?>", "processing instruction");
    if (rest.starts_with("<!--"))
        return skip_until("-->", "comment");
    if (rest.starts_with("<![CDATA["))
        return skip_until("]]>", "CDATA section");
    if (rest.starts_with("<!DOCTYPE"))
        return document_type();
    if (rest.starts_with("<!"))
        return core::fail(fault("unknown markup declaration", m_at));
    if (rest.starts_with("</"))
        return end_tag();
    return start_tag();
}

core::Result<XmlEvent> XmlPullReader::skip_until(std::string_view terminator, std::string_view what) {
    auto const end = m_xml.find(terminator, m_at + 2);
    if (end == std::string_view::npos)
        return core::fail(fault(fmt::format("unclosed {}", what), m_at));
    m_at = end + terminator.size();
    return XmlEvent{XmlEvent::Kind::Ignored, {}};
}

// Tracks quotes and internal-subset brackets, so a '>' ends the declaration only outside both.
// Comments inside the subset are jumped over whole, and an unclosed one fails the declaration.
core::Result<XmlEvent> XmlPullReader::document_type() {
    auto const start = m_at;
    char quote = 0;
    int brackets = 0;
    for (auto at = m_at + 2; at < m_xml.size(); ++at) {
        char const c = m_xml[at];
        if (quote) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (brackets > 0 && m_xml.substr(at).starts_with("<!--")) {
            auto const end = m_xml.find("-->", at + 4);
            if (end == std::string_view::npos)
                break;
            // end + 2 is the final '>' of "-->", and the loop's increment moves past it.
            at = end + 2;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            brackets = std::max(brackets - 1, 0);
        } else if (c == '>' && brackets == 0) {
            m_at = at + 1;
            return XmlEvent{XmlEvent::Kind::DocumentType, {}};
        }
    }
    return core::fail(fault("unclosed document type declaration", start));
}

std::size_t XmlPullReader::name_end(std::size_t from) const {
    while (from < m_xml.size() && !ends_name(m_xml[from]))
        ++from;
    return from;
}

core::Result<XmlEvent> XmlPullReader::start_tag() {
    auto const start = m_at;
    // Example: "<>" or "< a>" gives an empty name, which is a fault.
    auto at = name_end(start + 1);
    auto const name = m_xml.substr(start + 1, at - start - 1);
    if (name.empty())
        return core::fail(fault("a tag without a name", start));
    char quote = 0;
    // Example: in "<br />" the last non-blank byte before '>' is '/', so the tag is Empty; a '/'
    // inside a quoted value does not count.
    char last = 0; // the last character outside quotes that was not blank
    for (; at < m_xml.size(); ++at) {
        char const c = m_xml[at];
        if (quote) {
            quote = c == quote ? 0 : quote;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return core::fail(fault(fmt::format("'<' inside the tag <{}>", core::excerpt(name)), at));
        } else if (c == '>') {
            m_at = at + 1;
            if (last == '/')
                return XmlEvent{XmlEvent::Kind::Empty, name};
            // Only a start tag is pushed, since an empty tag needs no end tag.
            m_open.push_back(name);
            return XmlEvent{XmlEvent::Kind::Start, name};
        }
        if (!is_blank(c))
            last = c;
    }
    return core::fail(fault(fmt::format("unclosed tag <{}>", core::excerpt(name)), start));
}

core::Result<XmlEvent> XmlPullReader::end_tag() {
    auto const start = m_at;
    auto at = name_end(start + 2);
    auto const name = m_xml.substr(start + 2, at - start - 2);
    // Blanks may stand between the name and '>', but nothing else may.
    while (at < m_xml.size() && is_blank(m_xml[at]))
        ++at;
    if (name.empty() || at >= m_xml.size() || m_xml[at] != '>')
        return core::fail(fault("a malformed end tag", start));
    if (m_open.empty())
        return core::fail(fault(fmt::format("the end tag </{}> closes no element", core::excerpt(name)), start));
    // Names are compared as whole qualified names, so </p> does not close <w:p>.
    if (m_open.back() != name)
        return core::fail(fault(
            fmt::format("expected </{}>, found </{}>", core::excerpt(m_open.back()), core::excerpt(name)), start));
    m_open.pop_back();
    m_at = at + 1;
    return XmlEvent{XmlEvent::Kind::End, name};
}

} // namespace quelvarn::documents
