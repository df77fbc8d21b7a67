// Writes seed inputs for the document fuzz targets: FOLDER/docx_xml, FOLDER/docx_bytes and
// FOLDER/worker_reply, one file per seed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <documents/pdf.h>

#include "fixtures/zip_fixture.h"

namespace {

using namespace quelvarn::documents;
using namespace quelvarn::documents::fixtures;

// Creates the folder and writes each seed to "seed-" plus its index, in binary mode and
// truncating, so a rerun replaces earlier seeds byte for byte.
void write_seeds(std::filesystem::path const& folder, std::vector<std::string> const& seeds) {
    std::filesystem::create_directories(folder);
    for (std::size_t index = 0; index < seeds.size(); ++index) {
        std::ofstream out(folder / ("seed-" + std::to_string(index)), std::ios::binary | std::ios::trunc);
        out.write(seeds[index].data(), static_cast<std::streamsize>(seeds[index].size()));
    }
}

// The seeds cover space-preserved runs, tabs and breaks, named and numeric entities, a BOM with a
// DOCTYPE, an internal entity and CDATA, mismatched tags and an unclosed element. The last four
// are raw text, not wrapped by docx_xml.
std::vector<std::string> xml_seeds() {
    return {
        docx_xml("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\"> B </w:t></w:r></w:p>"),
        docx_xml("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>x</w:t><w:tab/><w:br/>"
                 "<w:br w:type=\"page\"></w:br></w:r></w:p>"),
        "<w:t>&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;&nbsp;</w:t>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"x\"><!-- ] -->]><w:t>&e;<![CDATA[c]]></w:t>",
        "<a><b></a>",
        "<w:t>unclosed",
    };
}

// The document seeds are deflated and stored archives, one marked encrypted on entry 1, one
// declaring a size on entry 0 far above its stored data, and an archive holding only
// word/other.xml.
std::vector<std::string> docx_seeds() {
    auto const xml = docx_xml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
    auto encrypted = make_docx(xml);
    mark_encrypted(encrypted, 1);
    auto declared = make_docx(xml, ZipMethod::Store);
    set_declared_size(declared, 0, 268'435'457);
    return {make_docx(xml), make_docx(xml, ZipMethod::Store), encrypted, declared, make_zip({{"word/other.xml", xml}})};
}

// The reply seeds are pages with quotes and a newline, each failure kind, a reply after a noise
// line ending in CRLF, and a hand-written line with a leading newline and a trailing tab. The last
// two are bare JSON, one with escaped surrogates and a lone high surrogate.
std::vector<std::string> reply_seeds() {
    return {
        worker_reply_line(std::vector<std::string>{"page one", "page \"two\"\n"}),
        worker_reply_line(PdfFailure{PdfFailure::Kind::Unreadable, "bad xref"}),
        worker_reply_line(PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}}),
        "noise\r\n" + worker_reply_line(PdfFailure{PdfFailure::Kind::TimedOut, {}}),
        "\nQUELVARN-PDF-REPLY {\"failure\":{\"detail\":null,\"kind\":\"reader_gave_up\"},\"pages\":null}\t\n",
        // The reply's JSON alone, as the fast reading of a written reply takes it.
        worker_reply_json(std::vector<std::string>{"Grüße \\ \x01", "\f"}),
        R"({"pages":["\u00e9\ud83d\ude00\/","\ud83d"],"failure":null} )",
    };
}

} // namespace

int main(int argc, char** argv) {
    // Takes exactly one argument and exits with 2 on any other count.
    if (argc != 2) {
        std::fprintf(stderr, "usage: documents_fuzz_corpus FOLDER\n");
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    write_seeds(folder / "docx_xml", xml_seeds());
    write_seeds(folder / "docx_bytes", docx_seeds());
    write_seeds(folder / "worker_reply", reply_seeds());
    return 0;
}
