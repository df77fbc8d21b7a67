#include <documents/docx.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include <core/text.h>

#include "utf8_scalars.h"
#include "xml_pull.h"

namespace quelvarn::documents {

namespace {

// Word's hyphen that keeps its word on one line (U+2011), as in "e‑mail". Its optional hyphen
// (`softHyphen`) shows only where a line breaks, so it adds nothing.
constexpr std::string_view kNonBreakingHyphen = "\u2011";

core::CoreError bad_reference(std::string_view body) {
    return core::CoreError::invalid_input(
        fmt::format("this document has an unreadable character reference: &{}; names no character", body));
}

// A character reference (#123 or #x7B) as its character.
core::Result<char32_t> character_reference(std::string_view body) {
    auto digits = body.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
        digits.remove_prefix(1);
        base = 16;
    }
    std::uint32_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    bool const whole = error == std::errc{} && end == digits.data() + digits.size() && !digits.empty() &&
                       digits.front() != '+' && digits.front() != '-';
    if (!whole || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return core::fail(bad_reference(body));
    return static_cast<char32_t>(value);
}

core::Status append_reference(std::string& out, std::string_view body) {
    if (body.starts_with('#')) {
        append_utf8(out, TRY(character_reference(body)));
        return {};
    }
    // Only the five predefined entities mean something; any other name (nbsp, …) adds nothing.
    if (body == "lt")
        out += '<';
    else if (body == "gt")
        out += '>';
    else if (body == "amp")
        out += '&';
    else if (body == "quot")
        out += '"';
    else if (body == "apos")
        out += '\'';
    return {};
}

// Word writes each text box twice inside `AlternateContent`: as a `Choice` and again as the
// `Fallback` copy for older readers. One of them is read: the first `Choice`, or the `Fallback` when
// no `Choice` came before it; the others are skipped whole.
class AlternateContent {
public:
    void start(std::string_view name, std::size_t depth) {
        if (skipping())
            return;
        if (name == "AlternateContent") {
            m_open.push_back({depth, false});
            return;
        }
        if (m_open.empty() || m_open.back().depth + 1 != depth || (name != "Choice" && name != "Fallback"))
            return;
        if (m_open.back().chosen)
            m_skip_depth = depth;
        m_open.back().chosen = true;
    }

    // Called with the depth of the element that ends, before it is left.
    void end(std::string_view name, std::size_t depth) {
        if (m_skip_depth == depth)
            m_skip_depth = 0;
        else if (!skipping() && name == "AlternateContent" && !m_open.empty() && m_open.back().depth == depth)
            m_open.pop_back();
    }

    bool skipping() const { return m_skip_depth != 0; }

private:
    struct Open {
        std::size_t depth;
        bool chosen;
    };
    std::vector<Open> m_open;
    std::size_t m_skip_depth = 0; // the depth of the skipped alternative, 0 when none
};

// The walk's state: the text so far, the open elements and whether a `t` element is open.
struct Walk {
    std::string out;
    std::size_t depth = 0;
    bool in_text = false;
    AlternateContent alternates;

    core::Status start(std::string_view name) {
        if (++depth > kMaxDocxDepth)
            return core::fail(core::CoreError::invalid_input("this document is nested too deeply to read"));
        alternates.start(name, depth);
        if (alternates.skipping())
            return {};
        if (name == "t")
            in_text = true;
        else if (name == "tab" || name == "br")
            out += ' ';
        else if (name == "noBreakHyphen")
            out += kNonBreakingHyphen;
        return {};
    }

    void empty(std::string_view name) {
        if (alternates.skipping())
            return;
        if (name == "tab")
            out += '\t';
        else if (name == "br")
            out += '\n';
        else if (name == "noBreakHyphen")
            out += kNonBreakingHyphen;
    }

    void end(std::string_view name) {
        bool const skipped = alternates.skipping();
        alternates.end(name, depth);
        depth = depth > 0 ? depth - 1 : 0;
        if (skipped)
            return;
        if (name == "p")
            out += "\n\n";
        else if (name == "t")
            in_text = false;
    }

    core::Status text(std::string_view raw) {
        if (!in_text || alternates.skipping())
            return {};
        // References come as their own events, so an '&' left in a text starts no reference.
        if (auto const amp = raw.find('&'); amp != std::string_view::npos)
            return core::fail(core::CoreError::invalid_input(
                fmt::format("unreadable text in the document: an '&' that starts no reference: {}",
                            core::first_scalars(raw.substr(amp), 16))));
        out.append(raw);
        return {};
    }
};

} // namespace

core::Result<std::string> docx_xml_to_text(std::string_view xml) {
    XmlPullReader reader(xml);
    Walk walk;
    for (;;) {
        auto event = reader.next();
        if (!event)
            return core::fail(core::CoreError::invalid_input(
                fmt::format("this document's XML is malformed: {}", event.error().text)));
        switch (event->kind) {
        case XmlEvent::Kind::Start:
            TRY_VOID(walk.start(local_name(event->value)));
            break;
        case XmlEvent::Kind::Empty:
            walk.empty(local_name(event->value));
            break;
        case XmlEvent::Kind::End:
            walk.end(local_name(event->value));
            break;
        case XmlEvent::Kind::Text:
            TRY_VOID(walk.text(event->value));
            break;
        case XmlEvent::Kind::Reference:
            if (walk.in_text && !walk.alternates.skipping())
                TRY_VOID(append_reference(walk.out, event->value));
            break;
        case XmlEvent::Kind::Ignored:
            break;
        case XmlEvent::Kind::DocumentType:
            // Word never writes one; its entities could stand for any text, so the file is refused.
            return core::fail(core::CoreError::invalid_input(
                "this document's XML declares a document type, which a Word document never does, so Quelvarn "
                "does not read it"));
        case XmlEvent::Kind::Eof:
            if (walk.depth != 0)
                return core::fail(core::CoreError::invalid_input("this document's XML ends with an unclosed tag"));
            return std::move(walk.out);
        }
    }
}

} // namespace quelvarn::documents
