/*
 * Tests the Word reader at two levels. docx_xml_to_text walks the XML of the document part and
 * emits its text. docx_bytes_to_text and read_docx_text open the zip archive, apply the
 * entry-count and declared-size limits, find word/document.xml and convert it. Inputs are built
 * with fixture helpers such as make_docx, make_zip, docx_xml, set_declared_size and
 * mark_encrypted. Successes are compared exactly; refusals are compared by their text, or by its
 * prefix where the rest comes from the parser.
 */
#include <documents/docx.h>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <test_support/temp_dir.h>

#include "fixtures/zip_fixture.h"

using namespace quelvarn::documents;
using namespace quelvarn::documents::fixtures;

namespace {

// Builds depth nested <a> elements, e.g. nested(2) is "<a><a></a></a>", to probe the depth limit.
std::string nested(std::size_t depth) {
    std::string xml;
    for (std::size_t index = 0; index < depth; ++index)
        xml += "<a>";
    for (std::size_t index = 0; index < depth; ++index)
        xml += "</a>";
    return xml;
}

// Turns a success into "(accepted: ...)", so a case that should fail shows the unexpected text
// when the comparison fails.
std::string refusal(quelvarn::core::Result<std::string> const& got) {
    return got.has_value() ? std::string("(accepted: ") + *got + ")" : got.error().text;
}

} // namespace

// Only text inside t elements is kept, and each paragraph end adds "\n\n". Self-closing tab and br
// give a tab and a newline; written as start and end pairs they give "a  b" instead. Tab stops in
// paragraph properties still add tabs. Named entities other than the five XML ones are dropped
// inside text. Outside a t element, references are not decoded, so &#xD800; and &bogus; pass there
// although they are refused inside text.
TEST(DocxXmlToText, Walk) {
    struct Case {
        std::string_view xml;
        std::string_view want;
    };
    Case const cases[] = {
        {"<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>", "A\n\nB\n\n"},
        {"<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>", "a\tb\nc"},
        {"<w:r><w:t>a</w:t><w:tab></w:tab><w:br></w:br><w:t>b</w:t></w:r>", "a  b"},
        {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/><w:tab w:val=\"right\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r>"
         "</w:p>",
         "\t\tx\n\n"},
        {"<w:p/><w:p></w:p>", "\n\n"},
        {"<w:p>outside <w:r> run text <w:t>in</w:t> after</w:r>\n  </w:p>", "in\n\n"},
        {"<w:t>  spaced  </w:t>", "  spaced  "},
        {"<w:t>&amp;&lt;&gt;&quot;&apos;</w:t>", "&<>\"'"},
        {"<w:t>&#65;&#x42;&#x1F600;</w:t>", "AB\U0001F600"},
        {"<w:t>a&nbsp;b&copy;</w:t>", "ab"},
        {"<w:p>&#xD800;&bogus;</w:p><w:t>ok</w:t>", "\n\nok"},
        {"<x:t>any prefix</x:t><t>none</t><a:b:t>first colon</a:b:t>", "any prefixnone"},
        {"<w:t>a<w:t>b</w:t>c</w:t>", "ab"},
        {"<w:t><![CDATA[dropped]]><!-- comment --><?pi x?>kept</w:t>", "kept"},
        {"<w:r><w:t>e</w:t><w:noBreakHyphen/><w:t>mail</w:t><w:softHyphen/></w:r>", "e\u2011mail"},
        {"<w:r><w:t>co</w:t><w:softHyphen/><w:t>operate</w:t><w:noBreakHyphen></w:noBreakHyphen></w:r>",
         "cooperate\u2011"},
        {"<w:t attr='>' other=\"/>\">x</w:t>", "x"},
        {"<w:T>case</w:T><w:TAB/>", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml);
        auto got = docx_xml_to_text(c.xml);
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(*got, c.want);
    }
}

// A text box as Word writes it: once for current readers and once more as the fallback for old ones.
std::string text_box(std::string_view text) {
    auto const content = fmt::format("<w:txbxContent><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:txbxContent>", text);
    return fmt::format("<mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>{0}</wps:txbx>"
                       "</w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox>{0}</v:textbox></w:pict>"
                       "</mc:Fallback></mc:AlternateContent>",
                       content);
}

// Only the first Choice of an AlternateContent is read; its Fallback is used only when there is no
// Choice. In the text box case the inner and the outer paragraph each add "\n\n" once. Choice and
// Fallback count only as direct children of AlternateContent: under another prefix, or below a
// w:r, both are read.
TEST(DocxXmlToText, AlternateContentIsReadOnce) {
    struct Case {
        std::string xml;
        std::string_view want;
    };
    Case const cases[] = {
        {"<w:p><w:r>" + text_box("Datum plane") + "</w:r></w:p>", "Datum plane\n\n\n\n"},
        {"<mc:AlternateContent><mc:Fallback><w:t>old</w:t></mc:Fallback></mc:AlternateContent>", "old"},
        {"<mc:AlternateContent><mc:Choice><w:t>a</w:t></mc:Choice><mc:Choice><w:t>b</w:t><w:br/></mc:Choice>"
         "<mc:Fallback><w:t>c</w:t><w:tab/>&#65;</mc:Fallback></mc:AlternateContent><w:t>d</w:t>",
         "ad"},
        {"<mc:AlternateContent><mc:Choice><w:t>a</w:t><mc:AlternateContent><mc:Choice><w:t>b</w:t></mc:Choice>"
         "<mc:Fallback><w:t>B</w:t></mc:Fallback></mc:AlternateContent></mc:Choice><mc:Fallback><w:t>A</w:t>"
         "</mc:Fallback></mc:AlternateContent>" +
             text_box("again"),
         "abagain\n\n"},
        // Only the alternatives directly inside AlternateContent count.
        {"<x:Choice><w:t>a</w:t></x:Choice><x:Fallback><w:t>b</w:t></x:Fallback>", "ab"},
        {"<mc:AlternateContent><w:r><mc:Choice><w:t>a</w:t></mc:Choice><mc:Fallback><w:t>b</w:t></mc:Fallback></w:r>"
         "</mc:AlternateContent>",
         "ab"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml);
        auto got = docx_xml_to_text(c.xml);
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(*got, c.want);
    }
}

// The depth limit is 10000 elements: nested(10001) is refused, and nested(10000) is accepted
// below. The second case reaches 10001 levels inside a skipped Fallback, so content that is never
// emitted still counts toward depth. Bad character references, a bare & and any document type
// declaration, even one after the content, are refused.
TEST(DocxXmlToText, Refusals) {
    struct Case {
        std::string xml;
        std::string_view prefix;
    };
    Case const cases[] = {
        {nested(10001), "this document is nested too deeply to read"},
        {"<mc:AlternateContent><mc:Choice/><mc:Choice></mc:Choice><mc:Fallback>" + nested(9999) +
             "</mc:Fallback></mc:AlternateContent>",
         "this document is nested too deeply to read"},
        {"<w:p><w:r><w:t>x</w:t></w:r>", "this document's XML ends with an unclosed tag"},
        {"<w:p></w:r>", "this document's XML is malformed: "},
        {"</w:p>", "this document's XML is malformed: "},
        {"<w:p><w:r", "this document's XML is malformed: "},
        {"< w:p/>", "this document's XML is malformed: "},
        {"<w:p><!-- open", "this document's XML is malformed: "},
        {"<w:t>&#0;</w:t>", "this document has an unreadable character reference: "},
        {"<w:t>&#x110000;</w:t>", "this document has an unreadable character reference: "},
        {"<w:t>&#xD800;</w:t>", "this document has an unreadable character reference: "},
        {"<w:t>&#12a;</w:t>", "this document has an unreadable character reference: "},
        {"<w:t>a & b</w:t>", "unreadable text in the document: "},
        // Word never writes a document type; its entities could stand for anything.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"boom\">]><w:t>&e;</w:t>",
         "this document's XML declares a document type, which a Word document never does, so Quelvarn does not "
         "read it"},
        {"<w:p><w:r><w:t>x</w:t></w:r></w:p><!DOCTYPE d>", "this document's XML declares a document type"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml.substr(0, 60));
        auto got = docx_xml_to_text(c.xml);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, quelvarn::core::ErrorKind::InvalidInput);
        EXPECT_TRUE(got.error().text.starts_with(c.prefix)) << got.error().text;
    }
    auto deep = docx_xml_to_text(nested(10000));
    EXPECT_TRUE(is_ok(deep));
}

// A refusal quotes names from the file only in part, however long they are.
TEST(DocxXmlToText, RefusalsQuoteLongNamesShortened) {
    std::string const name(8 << 20, 'n');
    std::string const cut = std::string(200, 'n') + "\u2026";
    struct Case {
        std::string xml;
        std::string want;
    };
    Case const cases[] = {
        {"<" + name + "></w:p>", "expected </" + cut + ">, found </w:p>"},
        {"<w:p></" + name + ">", "expected </w:p>, found </" + cut + ">"},
        {"</" + name + ">", "the end tag </" + cut + "> closes no element"},
        {"<" + name, "unclosed tag <" + cut + ">"},
        {"<" + name + " <", "'<' inside the tag <" + cut + ">"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto got = docx_xml_to_text(c.xml);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().text.starts_with("this document's XML is malformed: " + c.want)) << got.error().text;
        EXPECT_LT(got.error().text.size(), 512u);
    }
    auto whole = docx_bytes_to_text(make_docx(docx_xml("<" + name + "></w:p>")), "tag.docx");
    ASSERT_FALSE(whole.has_value());
    EXPECT_LT(whole.error().display().size(), 4096u);
}

TEST(DocxArchive, ReadsTheDocumentPart) {
    auto xml = docx_xml("<w:p><w:r><w:t>Stored</w:t></w:r></w:p>");
    // Stored and deflated parts must give the same text.
    for (auto method : {ZipMethod::Store, ZipMethod::Deflate}) {
        auto got = docx_bytes_to_text(make_docx(xml, method), "a.docx");
        ASSERT_TRUE(is_ok(got));
        EXPECT_EQ(*got, "Stored\n\n");
    }
}

// One document part plus 1999 media entries make 2000 entries, which is accepted; the 2001st entry
// is refused.
TEST(DocxArchive, Limits) {
    std::vector<ZipEntry> entries = {{"word/document.xml", docx_xml("<w:t>x</w:t>")}};
    for (int index = 1; index < 2000; ++index)
        entries.push_back({"media/" + std::to_string(index), "", ZipMethod::Store});
    EXPECT_TRUE(is_ok(docx_bytes_to_text(make_zip(entries), "many.docx")));
    entries.push_back({"media/one-more", "", ZipMethod::Store});
    EXPECT_EQ(refusal(docx_bytes_to_text(make_zip(entries), "many.docx")),
              "many.docx contains 2001 entries, which is not a document");

    auto declared = make_zip({{"word/document.xml", docx_xml("<w:t>x</w:t>")}, {"big.bin", "0123456789"}});
    // The limit is 268,435,456 bytes (256 MiB) in total across entries, so the other entry may
    // declare 256 MiB minus the document part's size, and one byte more is refused.
    auto const part = static_cast<std::uint32_t>(docx_xml("<w:t>x</w:t>").size());
    set_declared_size(declared, 1, 268'435'456 - part);
    EXPECT_TRUE(is_ok(docx_bytes_to_text(declared, "big.docx")));
    set_declared_size(declared, 1, 268'435'456 - part + 1);
    EXPECT_EQ(refusal(docx_bytes_to_text(declared, "big.docx")),
              "big.docx declares 256 MB of content, which Quelvarn will not expand");
    // Sizes past 32 bits add up without wrapping round to a small number.
    auto huge = make_zip({{"word/document.xml", "<w:t>x</w:t>"}, {"a", "1"}, {"b", "2"}});
    set_declared_size(huge, 1, 0xFFFFFFF0);
    set_declared_size(huge, 2, 0xFFFFFFF0);
    EXPECT_EQ(refusal(docx_bytes_to_text(huge, "w.docx")),
              "w.docx declares 8191 MB of content, which Quelvarn will not expand");
}

// The part is looked up by exact, case-sensitive name. An encrypted entry, or one compressed with
// a method the reader refuses, counts as missing; bzip2 and xz are tried only where the fixture
// can build them.
TEST(DocxArchive, WhatIsNotAWordDocument) {
    constexpr std::string_view no_document = "d.docx has no word/document.xml, so it is not a Word document";
    auto const xml = docx_xml("<w:t>x</w:t>");
    EXPECT_EQ(refusal(docx_bytes_to_text(make_zip({{"word/other.xml", xml}}), "d.docx")), no_document);
    EXPECT_EQ(refusal(docx_bytes_to_text(make_zip({{"Word/Document.xml", xml}}), "d.docx")), no_document);

    auto encrypted = make_docx(xml);
    mark_encrypted(encrypted, 1);
    EXPECT_EQ(refusal(docx_bytes_to_text(encrypted, "d.docx")), no_document);

    for (auto method : {ZipMethod::Bzip2, ZipMethod::Xz}) {
        if (!zip_method_supported(method))
            continue;
        EXPECT_EQ(refusal(docx_bytes_to_text(make_docx(xml, method), "d.docx")), no_document);
    }

    // Bytes that are not an archive give the archive library's own reason after the file name.
    EXPECT_EQ(refusal(docx_bytes_to_text("just some text\n", "d.docx")),
              "d.docx is not a readable .docx file: Not a zip archive");
}

TEST(DocxArchive, UnreadableParts) {
    // A part encoded as UTF-16 with a byte-order mark is refused; the parts must be UTF-8.
    auto const utf16 = std::string("\xFF\xFE<\0w\0:\0t\0>\0", 12);
    EXPECT_EQ(refusal(docx_bytes_to_text(make_docx(utf16), "u.docx")),
              "u.docx holds unreadable XML: stream did not contain valid UTF-8");

    // A damaged byte in the stored part fails its checksum at the end of the read.
    auto const xml = docx_xml("<w:t>checksum</w:t>");
    // The entry is stored, not compressed, so find can locate the text inside the archive bytes
    // and change one letter of it.
    auto damaged = make_docx(xml, ZipMethod::Store);
    auto const at = damaged.find("checksum");
    ASSERT_NE(at, std::string::npos);
    damaged[at] = 'C';
    auto got = docx_bytes_to_text(damaged, "c.docx");
    EXPECT_TRUE(refusal(got).starts_with("c.docx holds unreadable XML: ")) << refusal(got);
}

TEST(ReadDocxText, OpensTheFile) {
    quelvarn::test::TempDir dir;
    quelvarn::test::write_text_file(dir / "box.docx",
                                    make_docx(docx_xml("<w:p><w:r>" + text_box("Datum plane") + "</w:r></w:p>")));
    // The second argument is the name used in messages; the first is the path actually opened.
    auto box = read_docx_text(dir / "box.docx", "box.docx");
    ASSERT_TRUE(is_ok(box));
    EXPECT_EQ(*box, "Datum plane\n\n\n\n");
    quelvarn::test::write_text_file(dir / "p.docx", docx_paragraphs({"One", "Two"}));
    auto got = read_docx_text(dir / "p.docx", "p.docx");
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(*got, "One\n\nTwo\n\n");
    // A missing file gives an Io error that says "cannot open", unlike the "cannot read" of
    // read_document.
    auto missing = read_docx_text(dir / "none.docx", "none.docx");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, quelvarn::core::ErrorKind::Io);
    EXPECT_EQ(missing.error().text, "cannot open none.docx: No such file or directory (os error 2)");
}
