#pragma once
// The PDF reader (the PDF library and everything it pulls in) is a private shared library beside the
// program, <folder of the executable>/../lib/quelvarn/libquelvarn-pdf.so, opened by extract_pdf on
// its first call, so that only the PDF worker loads it. Its one C entry fills a PdfResult; both sides
// are built from one tree with one compiler, so the C++ types cross as they are.

#include <filesystem>
#include <string_view>

#include <documents/pdf.h>

namespace quelvarn::documents {

inline constexpr std::string_view kPdfLibraryFile = "libquelvarn-pdf.so";
inline constexpr char kPdfReaderEntrySymbol[] = "quelvarn_pdf_read_v1";

// Reads the file into *result; never throws.
using PdfReaderEntry = void (*)(std::filesystem::path const* path, PdfMode mode, PdfResult* result);

// Programs that link the reader's objects themselves (tests, benchmarks, the test harness) use it in
// place of the library; the object that does so is documents_linked_pdf_reader.
void use_linked_pdf_reader(PdfReaderEntry entry);

} // namespace quelvarn::documents

extern "C" void quelvarn_pdf_read_v1(std::filesystem::path const* path, quelvarn::documents::PdfMode mode,
                                     quelvarn::documents::PdfResult* result);
