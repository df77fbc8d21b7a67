#pragma once
// A small pull tokenizer for the XML of Word documents. It never reads a DTD and never expands an
// entity: references come out as their own events and the caller decides what they mean. End tags
// must match their start tags; a self-closing tag is one event. Attributes are skipped, not read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::documents {

struct XmlEvent {
    enum class Kind {
        Start,        // <name …>
        Empty,        // <name …/>
        End,          // </name>
        Text,         // raw text between markup; may hold an '&' that starts no well-formed reference
        Reference,    // &name; or &#…; — `value` is what stands between '&' and ';'
        Ignored,      // comment, CDATA section, XML declaration, processing instruction
        DocumentType, // <!DOCTYPE …>, skipped whole (its internal subset is never read)
        Eof,
    };
    Kind kind = Kind::Eof;
    std::string_view value; // the qualified name for tags, the raw text, the reference's body
};

// The part after the first colon of a qualified name, or the whole name.
std::string_view local_name(std::string_view qualified);

class XmlPullReader {
public:
    // Views `xml`, which must outlive the reader. A UTF-8 byte-order mark at the start is skipped.
    explicit XmlPullReader(std::string_view xml);

    // The next event, or InvalidInput with a description of the fault and its byte offset.
    [[nodiscard]] core::Result<XmlEvent> next();

    std::size_t open_elements() const { return m_open.size(); }

private:
    core::Result<XmlEvent> markup();
    core::Result<XmlEvent> start_tag();
    core::Result<XmlEvent> end_tag();
    core::Result<XmlEvent> skip_until(std::string_view terminator, std::string_view what);
    core::Result<XmlEvent> document_type();
    XmlEvent text();
    // The offset just past a name that starts at `from`.
    std::size_t name_end(std::size_t from) const;
    core::CoreError fault(std::string_view description, std::size_t at) const;

    std::string_view m_xml;
    std::size_t m_at = 0;
    std::vector<std::string_view> m_open;
};

// The length of a well-formed reference starting at text[0] == '&' ("&amp;" is 5), or 0.
std::size_t reference_length(std::string_view text);

} // namespace quelvarn::documents
