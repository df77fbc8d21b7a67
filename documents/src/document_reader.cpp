#include <documents/document_text.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/text.h>
#include <documents/docx.h>
#include <documents/pdf_worker.h>

#include "normalised_text.h"
#include "text_decoder.h"

namespace quelvarn::documents {

namespace {

// Small beside the kept text, so a short file touches little memory and a long one is read in a few
// dozen calls.
constexpr std::size_t kTextReadBytes = 256 << 10;

struct FormatRow {
    DocumentFormat format;
    std::string_view json_name;
    std::string_view label;
    std::array<std::string_view, 4> extensions;
};

constexpr std::array<FormatRow, 4> kFormats = {{
    {DocumentFormat::PlainText, "plain_text", "txt", {"txt", "text", "log", "csv"}},
    {DocumentFormat::Markdown, "markdown", "md", {"md", "markdown", "mdown", ""}},
    {DocumentFormat::Docx, "docx", "docx", {"docx", "", "", ""}},
    {DocumentFormat::Pdf, "pdf", "pdf", {"pdf", "", "", ""}},
}};

FormatRow const& row_of(DocumentFormat format) {
    return kFormats[static_cast<std::size_t>(format)];
}

// "." and ".." name no file of their own.
std::optional<std::string> last_component(std::filesystem::path const& path) {
    auto name = path.filename().native();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

core::CoreError read_failure(std::string_view name, core::CoreError const& cause) {
    return core::CoreError::io(fmt::format("cannot read {}: {}", name, cause.text));
}

core::CoreError no_text(std::string_view name) {
    return core::CoreError::invalid_input(
        fmt::format("no text could be read from {}. A scanned document needs optical character recognition, "
                    "which Quelvarn does not do.",
                    name));
}

// A FIFO, device or folder has no size to check and may never end (or block whoever opens it).
core::CoreError not_a_file(std::string_view name) {
    return core::CoreError::invalid_input(fmt::format("{} is not a file", name));
}

core::Result<DocumentText> kept_document(detail::NormalisedText& text, DocumentFormat format, std::string_view name) {
    if (text.characters() == 0)
        return core::fail(no_text(name));
    DocumentText document;
    document.format = format;
    document.characters = text.characters();
    document.words = text.words();
    document.truncated = text.truncated();
    document.text = text.take_text();
    return document;
}

// Plain text and Markdown stream through the decoder and the normalisation, and reading stops as soon
// as the kept text is complete: a long file is never held whole, and its rest is never read.
core::Status read_text_file(int fd, std::uint64_t size, std::string const& name, detail::NormalisedText& text) {
    // Left unfilled: memory is touched only where a read puts bytes.
    auto const buffer = std::make_unique_for_overwrite<char[]>(kTextReadBytes);
    // Set aside for the whole held text at once, so it never grows through fresh copies.
    text.reserve_for(size);
    std::optional<detail::TextDecoder> decoder;
    std::uint64_t position = 0; // read with pread from byte 0: the descriptor's offset stays as it is
    std::size_t filled = 0;
    std::size_t start = 0; // past a byte-order mark
    for (;;) {
        auto const got = ::pread(fd, buffer.get() + filled, kTextReadBytes - filled, static_cast<off_t>(position));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return core::fail(read_failure(name, core::last_os_error()));
        }
        position += static_cast<std::uint64_t>(got);
        filled += static_cast<std::size_t>(got);
        bool const last = got == 0;
        // More than the limit shows a file that grew after its size was checked.
        if (position > kMaxDocumentBytes)
            TRY_VOID(check_document_size(position, name));
        if (!decoder) {
            if (filled < 3 && !last)
                continue;
            auto const mark = detail::byte_order_mark(std::string_view(buffer.get(), filled));
            decoder.emplace(mark.encoding);
            start = mark.length;
        }
        std::size_t used = 0;
        auto const decoded = decoder->decode(std::string_view(buffer.get() + start, filled - start), last, used);
        if (!text.feed(decoded) || last)
            break;
        std::memmove(buffer.get(), buffer.get() + start + used, filled - start - used);
        filled -= start + used;
        start = 0;
    }
    return {};
}

// The size of the open file, which must be a regular file of a size Quelvarn reads.
core::Result<std::uint64_t> checked_size(int fd, std::string const& name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return core::fail(read_failure(name, core::last_os_error()));
    if (!S_ISREG(status.st_mode))
        return core::fail(not_a_file(name));
    auto const size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    TRY_VOID(check_document_size(size, name));
    return size;
}

// Feeds the document's text into `text`.
core::Status read_open_document(int fd, DocumentFormat format, std::string const& name, detail::NormalisedText& text) {
    auto const size = TRY(checked_size(fd, name));
    if (format == DocumentFormat::PlainText || format == DocumentFormat::Markdown)
        return read_text_file(fd, size, name, text);

    std::string raw;
    if (format == DocumentFormat::Pdf) {
        raw = TRY(read_pdf_text(fd, name));
    } else {
        // One byte past the limit shows a file that grew after its size was checked.
        auto bytes = core::read_from_start(fd, kMaxDocumentBytes + 1);
        if (!bytes)
            return core::fail(read_failure(name, bytes.error()));
        TRY_VOID(check_document_size(bytes->size(), name));
        raw = TRY(docx_bytes_to_text(*bytes, name));
    }
    text.reserve_for(raw.size());
    text.feed(raw);
    return {};
}

// The whole kept text, or (with fewer `held_characters`) its start and the counts of the whole.
core::Result<DocumentText> read_kept_text(int fd, DocumentFormat format, std::string const& name,
                                          std::size_t held_characters, std::uint64_t& weight) {
    detail::NormalisedText text(kMaxDocumentCharacters, held_characters);
    TRY_VOID(read_open_document(fd, format, name, text));
    weight = text.weight();
    return kept_document(text, format, name);
}

core::Result<core::UniqueFd> open_document(std::filesystem::path const& path, std::string const& name) {
    // Only a regular file is opened: opening a FIFO or a device can block or act on it.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return core::fail(read_failure(name, core::last_os_error()));
    if (!S_ISREG(status.st_mode))
        return core::fail(not_a_file(name));
    // Not blocking all the same: the path may name a FIFO by the time it is opened.
    auto fd = core::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return core::fail(read_failure(name, fd.error()));
    return std::move(*fd);
}

} // namespace

std::string_view document_format_json_name(DocumentFormat format) {
    return row_of(format).json_name;
}

std::string_view document_format_label(DocumentFormat format) {
    return row_of(format).label;
}

std::string document_display_name(std::filesystem::path const& path) {
    auto const name = last_component(path);
    return name ? core::lossy_utf8(*name) : std::string("document");
}

std::string document_name(std::filesystem::path const& path) {
    auto name = last_component(path);
    if (!name || !core::is_valid_utf8(*name))
        return "this file";
    return *name;
}

core::Result<DocumentFormat> detect_document_format(std::filesystem::path const& path) {
    auto const name = last_component(path).value_or("");
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        !core::is_valid_utf8(std::string_view(name).substr(dot + 1)))
        return core::fail(
            core::CoreError::unsupported("this file has no extension, so Quelvarn cannot tell what it is"));
    auto const extension = core::to_lower_full(std::string_view(name).substr(dot + 1));
    for (auto const& row : kFormats)
        for (auto known : row.extensions)
            if (!known.empty() && known == extension)
                return row.format;
    return core::fail(core::CoreError::unsupported(fmt::format(
        ".{} is not a format Quelvarn reads. It reads .txt, .md, .docx and .pdf.", core::excerpt(extension))));
}

core::Status check_document_size(std::uint64_t size_bytes, std::string_view name) {
    if (size_bytes > kMaxDocumentBytes)
        return core::fail(
            core::CoreError::invalid_input(fmt::format("{} is {} MB, and Quelvarn opens files up to {} MB", name,
                                                       size_bytes / 1'048'576, kMaxDocumentBytes >> 20)));
    if (size_bytes == 0)
        return core::fail(core::CoreError::invalid_input(fmt::format("{} is empty", name)));
    return {};
}

core::Result<DocumentText> read_document(std::filesystem::path const& path) {
    auto const name = document_name(path);
    auto const format = TRY(detect_document_format(path));
    auto const fd = TRY(open_document(path, name));
    std::uint64_t weight = 0;
    return read_kept_text(fd.get(), format, name, kMaxDocumentCharacters, weight);
}

core::Result<DocumentText> read_document(int fd, std::filesystem::path const& path) {
    auto const name = document_name(path);
    auto const format = TRY(detect_document_format(path));
    std::uint64_t weight = 0;
    return read_kept_text(fd, format, name, kMaxDocumentCharacters, weight);
}

core::Result<DocumentPreview> preview_document(std::filesystem::path const& path) {
    auto const name = document_name(path);
    auto const format = TRY(detect_document_format(path));
    auto const fd = TRY(open_document(path, name));
    DocumentPreview preview;
    std::uint64_t weight = 0;
    if (format == DocumentFormat::Pdf) {
        // The worker that reads the PDF measures it too, so that only the start of the text comes back.
        TRY_VOID(checked_size(fd.get(), name));
        auto pdf = TRY(read_pdf_preview(fd.get(), name));
        if (pdf.characters == 0)
            return core::fail(no_text(name));
        preview.document = {std::move(pdf.start), pdf.characters, pdf.words, pdf.truncated, format};
        weight = pdf.weight;
    } else {
        preview.document = TRY(read_kept_text(fd.get(), format, name, kDocumentPreviewCharacters, weight));
    }
    preview.estimated_tokens = tokens_for_weight(weight);
    return preview;
}

} // namespace quelvarn::documents
