#pragma once
// The PDF reader (the PDF library and everything it pulls in) is a private shared library beside the
// program, <folder of the executable>/../lib/quelvarn/libquelvarn-pdf.so, opened by extract_pdf on
// its first call, so that only the PDF worker loads it. Its one C entry hands the pages' texts to a
// sink; both sides are built from one tree with one compiler, so the C++ types cross as they are.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <documents/pdf.h>

namespace quelvarn::documents {

inline constexpr std::string_view kPdfLibraryFile = "libquelvarn-pdf.so";
inline constexpr char kPdfReaderEntrySymbol[] = "quelvarn_pdf_read_v2";

// Takes each page's text in page order and answers whether the reader goes on to the next page.
using PdfPageSink = std::function<bool(std::string page_text)>;

// Reads the file and hands its pages to *sink until the pages end or the sink answers false; sets
// *failure to why it stopped early, or to nothing. Never throws. In text mode a page that cannot be
// read, or a document without pages, is a failure; in pages mode the first page that cannot be read
// ends the document.
using PdfReaderEntry = void (*)(std::filesystem::path const* path, PdfMode mode, PdfPageSink const* sink,
                                std::optional<PdfFailure>* failure);

// Programs that link the reader's objects themselves (tests, benchmarks, the test harness, the worker
// program) use it in place of the library; the object that does so is documents_linked_pdf_reader.
void use_linked_pdf_reader(PdfReaderEntry entry);

} // namespace quelvarn::documents

extern "C" void quelvarn_pdf_read_v2(std::filesystem::path const* path, quelvarn::documents::PdfMode mode,
                                     quelvarn::documents::PdfPageSink const* sink,
                                     std::optional<quelvarn::documents::PdfFailure>* failure);
