#include <documents/pdf.h>

#include <atomic>

#include <core/text.h>
#include <documents/document_text.h>
#include <documents/pdf_reader.h>
#include <platform/current_exe.h>
#include <platform/private_library.h>

#include "normalised_text.h"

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

// extract_pdf_to, with the text mode's normalisation of the kept text in `kept`.
std::optional<PdfFailure> extract_pdf_into(std::filesystem::path const& path, PdfMode mode, PdfTextOut& out,
                                           detail::NormalisedText& kept,
                                           std::optional<std::uint64_t> page_characters = std::nullopt) {
    PdfReaderEntry const linked = g_linked_reader.load();
    auto const reader = linked ? core::Result<PdfReaderEntry>(linked) : library_reader();
    // Without the reader only PDFs fail, each with the loader's reason.
    if (!reader)
        return PdfFailure{PdfFailure::Kind::Unreadable, reader.error().text};
    char last = '\n'; // the last byte of the text so far; a line feed stands for none
    PdfPageSink sink;
    std::uint64_t pages_characters = 0;
    if (mode == PdfMode::Pages) {
        sink = [&](std::string page) {
            out.start_string();
            out.append(page);
            if (!page_characters)
                return true;
            // The pages after the one that meets the caller's budget would not be used.
            pages_characters += core::scalar_count(normalise_document_text(page));
            return pages_characters < *page_characters;
        };
    } else {
        out.start_string();
        sink = [&](std::string page) {
            // Each page starts on a line of its own.
            if (last != '\n') {
                out.append("\n");
                kept.feed("\n");
                last = '\n';
            }
            if (!page.empty()) {
                out.append(page);
                last = page.back();
            }
            // A reader keeps only the start of the normalised text: once that is complete, the pages
            // after it cannot change what is kept, so a long document is not rendered to its end.
            return kept.feed(page);
        };
    }
    std::optional<PdfFailure> failure;
    try {
        (*reader)(&path, mode, &sink, &failure);
    } catch (...) {
        return PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    }
    return failure;
}

std::optional<PdfFailure> extract_pdf_to(std::filesystem::path const& path, PdfMode mode, PdfTextOut& out,
                                         std::optional<std::uint64_t> page_characters) {
    detail::NormalisedText kept(kMaxDocumentCharacters, 0);
    return extract_pdf_into(path, mode, out, kept, page_characters);
}

PdfPreviewResult extract_pdf_preview(std::filesystem::path const& path, std::size_t held_characters) {
    struct Nowhere final : PdfTextOut {
        void start_string() override {}
        void append(std::string_view) override {}
    } nowhere;
    detail::NormalisedText kept(kMaxDocumentCharacters, held_characters);
    if (auto failure = extract_pdf_into(path, PdfMode::Text, nowhere, kept))
        return *std::move(failure);
    // The text read through a worker has U+FFFD in place of each ill-formed sequence; so has this.
    return PdfPreview{core::lossy_utf8(kept.take_text()), kept.characters(), kept.words(), kept.weight(),
                      kept.truncated()};
}

PdfResult extract_pdf(std::filesystem::path const& path, PdfMode mode, std::optional<std::uint64_t> page_characters) {
    struct Strings final : PdfTextOut {
        void start_string() override { list.emplace_back(); }
        void append(std::string_view piece) override { list.back() += piece; }
        std::vector<std::string> list;
    } strings;
    if (auto failure = extract_pdf_to(path, mode, strings, page_characters))
        return *std::move(failure);
    return std::move(strings.list);
}

} // namespace quelvarn::documents
