#include <documents/document_text.h>

#include <array>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/text.h>
#include <documents/docx.h>
#include <documents/pdf_worker.h>

namespace quelvarn::documents {

namespace {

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

core::Result<std::string> raw_text(int fd, DocumentFormat format, std::string const& name) {
    if (format == DocumentFormat::Pdf)
        return read_pdf_text(fd, name);
    // One byte past the limit shows a file that grew after its size was checked.
    auto bytes = core::read_from_start(fd, kMaxDocumentBytes + 1);
    if (!bytes)
        return core::fail(read_failure(name, bytes.error()));
    TRY_VOID(check_document_size(bytes->size(), name));
    if (format == DocumentFormat::Docx)
        return docx_bytes_to_text(*bytes, name);
    return core::lossy_utf8(*bytes);
}

core::Result<DocumentText> read_open_document(int fd, DocumentFormat format, std::string const& name) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return core::fail(read_failure(name, core::last_os_error()));
    auto const size = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    TRY_VOID(check_document_size(size, name));
    auto raw = TRY(raw_text(fd, format, name));

    DocumentText document;
    document.format = format;
    document.text = normalise_document_text(raw);
    if (core::trim_white_space(document.text).empty())
        return core::fail(core::CoreError::invalid_input(
            fmt::format("no text could be read from {}. A scanned document needs optical character recognition, "
                        "which Quelvarn does not do.",
                        name)));
    document.characters = core::scalar_count(document.text);
    if (document.characters > kMaxDocumentCharacters) {
        document.text.resize(core::first_scalars(document.text, kMaxDocumentCharacters).size());
        document.characters = kMaxDocumentCharacters;
        document.truncated = true;
    }
    document.words = count_words(document.text);
    return document;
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
    // Not blocking: opening a FIFO must not wait for a writer.
    auto fd = core::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return core::fail(read_failure(name, fd.error()));
    return read_open_document(fd->get(), format, name);
}

core::Result<DocumentText> read_document(int fd, std::filesystem::path const& path) {
    auto const name = document_name(path);
    auto const format = TRY(detect_document_format(path));
    return read_open_document(fd, format, name);
}

} // namespace quelvarn::documents
