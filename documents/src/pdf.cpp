#include <documents/pdf.h>

#include <atomic>

#include <documents/pdf_reader.h>
#include <platform/current_exe.h>
#include <platform/private_library.h>

namespace quelvarn::documents {

namespace {

std::atomic<PdfReaderEntry> g_linked_reader{nullptr};

core::Result<PdfReaderEntry> library_reader() {
    // Opened once; a library that cannot be loaded stays a failure for the life of the process.
    static auto const reader = []() -> core::Result<PdfReaderEntry> {
        auto executable = platform::current_executable();
        if (!executable)
            return core::fail(core::CoreError::runtime("cannot load the PDF library: cannot locate this executable: " +
                                                       executable.error().display()));
        auto entry = platform::open_private_library_entry(
            "PDF", platform::private_library_path(*executable, kPdfLibraryFile), kPdfReaderEntrySymbol);
        if (!entry)
            return core::fail(entry.error());
        return reinterpret_cast<PdfReaderEntry>(*entry);
    }();
    return reader;
}

} // namespace

void use_linked_pdf_reader(PdfReaderEntry entry) {
    g_linked_reader.store(entry);
}

std::optional<PdfMode> parse_pdf_mode(std::string_view word) {
    if (word == "text")
        return PdfMode::Text;
    if (word == "pages")
        return PdfMode::Pages;
    return std::nullopt;
}

PdfResult extract_pdf(std::filesystem::path const& path, PdfMode mode) {
    PdfReaderEntry const linked = g_linked_reader.load();
    auto const reader = linked ? core::Result<PdfReaderEntry>(linked) : library_reader();
    // Without the reader only PDFs fail, each with the loader's reason.
    if (!reader)
        return PdfFailure{PdfFailure::Kind::Unreadable, reader.error().text};
    PdfResult result = PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    try {
        (*reader)(&path, mode, &result);
    } catch (...) {
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    }
    return result;
}

} // namespace quelvarn::documents
