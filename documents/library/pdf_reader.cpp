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

// The library's own to_utf8 goes through iconv and two more copies. Its page text is UTF-16 that iconv
// made from UTF-8, so it is well formed and this writes the same bytes; a lone surrogate, which it never
// holds, would become U+FFFD.
std::string utf8_of(poppler::ustring const& text) {
    std::string out;
    out.resize_and_overwrite(text.size() * 3, [&](char* data, std::size_t) {
        auto* at = reinterpret_cast<unsigned char*>(data);
        for (std::size_t index = 0; index < text.size(); ++index) {
            char32_t unit = text[index];
            if (unit < 0x80) {
                *at++ = static_cast<unsigned char>(unit);
                continue;
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                char32_t const low = index + 1 < text.size() ? text[index + 1] : 0;
                if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    ++index;
                } else {
                    unit = 0xFFFD;
                }
            }
            if (unit < 0x800) {
                *at++ = static_cast<unsigned char>(0xC0 | (unit >> 6));
            } else if (unit < 0x10000) {
                *at++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
                *at++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
            } else {
                *at++ = static_cast<unsigned char>(0xF0 | (unit >> 18));
                *at++ = static_cast<unsigned char>(0x80 | ((unit >> 12) & 0x3F));
                *at++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
            }
            *at++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        }
        return static_cast<std::size_t>(at - reinterpret_cast<unsigned char*>(data));
    });
    return out;
}

// In reading order, as pdftotext gives it by default: the physical layout would interleave the lines
// of columns and pad the text with blanks. Each page still ends with its form feed.
std::string page_text(poppler::page const& page) {
    return utf8_of(page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
}

std::optional<PdfFailure> read_pages(std::filesystem::path const& path, PdfMode mode, PdfPageSink const& sink) {
    install_library_message_sink();
    t_last_library_message.clear();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.native()));
    if (!document)
        return unreadable("the PDF reader could not open the file");
    if (document->is_locked())
        return PdfFailure{PdfFailure::Kind::Unreadable, "the document is protected by a password"};

    int const count = document->pages();
    // Without pages there is nothing a scan could have left either: the file is broken.
    if (mode == PdfMode::Text && count <= 0)
        return PdfFailure{PdfFailure::Kind::Unreadable, "its page tree is missing or damaged, so it has no pages"};
    for (int index = 0; mode == PdfMode::Pages || index < count; ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) {
            // Pages mode ends at the first page that cannot be had, normally the one past the last.
            if (mode == PdfMode::Pages)
                break;
            return unreadable("the PDF reader could not read a page");
        }
        if (!sink(page_text(*page)))
            break;
    }
    return std::nullopt;
}

} // namespace

} // namespace quelvarn::documents

extern "C" __attribute__((visibility("default"))) void
quelvarn_pdf_read_v2(std::filesystem::path const* path, quelvarn::documents::PdfMode mode,
                     quelvarn::documents::PdfPageSink const* sink,
                     std::optional<quelvarn::documents::PdfFailure>* failure) {
    using namespace quelvarn::documents;
    static_assert(std::is_same_v<decltype(&quelvarn_pdf_read_v2), PdfReaderEntry>);
    try {
        *failure = read_pages(*path, mode, *sink);
    } catch (...) {
        *failure = PdfFailure{PdfFailure::Kind::ReaderGaveUp, {}};
    }
}
