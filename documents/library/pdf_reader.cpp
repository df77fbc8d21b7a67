// The PDF library's side of PDF text: the one entry of libquelvarn-pdf.so (documents/pdf_reader.h).

#include <memory>
#include <mutex>
#include <type_traits>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <documents/pdf_reader.h>

namespace quelvarn::documents {

namespace {

// The PDF library reports its failures through one process-wide callback; each thread keeps the
// last message it produced, so that concurrent in-process reads do not see each other's.
thread_local std::string t_last_library_message;

void remember_library_message(std::string const& message, void*) {
    t_last_library_message = message;
}

void install_library_message_sink() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(remember_library_message, nullptr); });
}

PdfFailure unreadable(std::string_view fallback) {
    auto detail = t_last_library_message.empty() ? std::string(fallback) : t_last_library_message;
    return {PdfFailure::Kind::Unreadable, std::move(detail)};
}

// In reading order, as pdftotext gives it by default: the physical layout would interleave the lines
// of columns and pad the text with blanks. Each page still ends with its form feed.
std::string page_text(poppler::page const& page) {
    auto bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

PdfResult extract_unguarded(std::filesystem::path const& path, PdfMode mode) {
    install_library_message_sink();
    t_last_library_message.clear();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.native()));
    if (!document)
        return unreadable("the PDF reader could not open the file");
    if (document->is_locked())
        return PdfFailure{PdfFailure::Kind::Unreadable, "the document is protected by a password"};

    std::vector<std::string> pages;
    int const count = document->pages();
    for (int index = 0; mode == PdfMode::Pages || index < count; ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) {
            // Pages mode ends at the first page that cannot be had, normally the one past the last.
            if (mode == PdfMode::Pages)
                break;
            return unreadable("the PDF reader could not read a page");
        }
        pages.push_back(page_text(*page));
    }
    if (mode == PdfMode::Pages)
        return pages;
    std::string whole;
    for (auto const& text : pages) {
        if (!whole.empty() && !whole.ends_with('\n'))
            whole += '\n';
        whole += text;
    }
    return std::vector<std::string>{std::move(whole)};
}

} // namespace

} // namespace quelvarn::documents

extern "C" __attribute__((visibility("default"))) void quelvarn_pdf_read_v1(std::filesystem::path const* path,
                                                                            quelvarn::documents::PdfMode mode,
                                                                            quelvarn::documents::PdfResult* result) {
    using namespace quelvarn::documents;
    static_assert(std::is_same_v<decltype(&quelvarn_pdf_read_v1), PdfReaderEntry>);
    try {
        *result = extract_unguarded(*path, mode);
    } catch (...) {
        *result = PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    }
}
