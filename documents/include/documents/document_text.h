#pragma once
// Reading one local file (plain text, Markdown, Word, PDF) into normalised text, and the one size
// measure of text that every document feature uses. Stateless: any thread, several at once. A read
// blocks its caller; a PDF read waits for its worker child (at most 90 s, see pdf_worker.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::documents {

// Chosen from the file name's extension only; contents are never sniffed.
enum class DocumentFormat { PlainText, Markdown, Docx, Pdf };

// "plain_text", "markdown", "docx", "pdf": how the format travels to the page.
std::string_view document_format_json_name(DocumentFormat format);
// "txt", "md", "docx", "pdf": how the command line prints it.
std::string_view document_format_label(DocumentFormat format);

struct DocumentText {
    std::string text;             // normalised, at most kMaxDocumentCharacters scalars
    std::uint64_t characters = 0; // Unicode scalar values of `text`
    std::uint64_t words = 0;      // maximal runs of non-white-space scalars
    bool truncated = false;       // the normalised text was longer and was cut
    DocumentFormat format = DocumentFormat::PlainText;

    bool operator==(DocumentText const&) const = default;
};

inline constexpr std::uint64_t kMaxDocumentBytes = 67'108'864;
inline constexpr std::size_t kMaxDocumentCharacters = 2'000'000;
// The characters a document's preview holds.
inline constexpr std::size_t kDocumentPreviewCharacters = 400;

// The name every message uses: the path's last component when it is valid UTF-8, else "this file".
std::string document_name(std::filesystem::path const& path);
// The name the library and the command line show: the last component with invalid UTF-8 replaced,
// "document" when the path has none.
std::string document_display_name(std::filesystem::path const& path);

// Reads the file through one descriptor opened here. Every refusal is a sentence naming the file.
[[nodiscard]] core::Result<DocumentText> read_document(std::filesystem::path const& path);
// The same through a descriptor the caller opened and keeps (its offset is neither used nor moved);
// `path` gives the format and the name. A PDF's worker child reads the same open file.
[[nodiscard]] core::Result<DocumentText> read_document(int fd, std::filesystem::path const& path);

// A document as it is shown: the counts of its kept text and only the start of it, read as
// read_document reads it; the rest streams by and is never held.
struct DocumentPreview {
    DocumentText document;              // `text` holds at most kDocumentPreviewCharacters characters
    std::uint32_t estimated_tokens = 0; // estimate_tokens of the whole kept text
};
[[nodiscard]] core::Result<DocumentPreview> preview_document(std::filesystem::path const& path);

// Unsupported "this file has no extension, …" or ".{} is not a format Quelvarn reads. …".
[[nodiscard]] core::Result<DocumentFormat> detect_document_format(std::filesystem::path const& path);
// InvalidInput above 64 MiB or for an empty file.
[[nodiscard]] core::Status check_document_size(std::uint64_t size_bytes, std::string_view name);

// Lines lose trailing white space, runs of blank lines become one empty line, the whole is trimmed.
std::string normalise_document_text(std::string_view text);

// 1 per scalar below U+0080, 2 per other scalar.
std::uint64_t text_weight(std::string_view text);
// The weight divided by 4, rounded up; the largest 32-bit value when that does not fit.
std::uint32_t estimate_tokens(std::string_view text);
std::uint32_t tokens_for_weight(std::uint64_t weight);
// Maximal runs of scalars that are not Unicode White_Space.
std::uint64_t count_words(std::string_view text);

} // namespace quelvarn::documents
