#pragma once
// PDF text: the extraction that the PDF-worker child runs, and the reply line it writes.
// Any thread may call these; extract_pdf blocks while the PDF library reads the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelvarn::documents {

enum class PdfMode { Text, Pages };

// "text" or "pages"; nothing for any other word (compared exactly).
std::optional<PdfMode> parse_pdf_mode(std::string_view word);

// Why no text came back. Only the parent that abandons a worker produces TimedOut.
struct PdfFailure {
    enum class Kind { Unreadable, ReaderGaveUp, TimedOut };
    Kind kind;
    std::string detail; // the reader's own text; used for Unreadable only

    bool operator==(PdfFailure const&) const = default;
};

// One string in text mode, one per page in pages mode; or the failure.
using PdfResult = std::variant<std::vector<std::string>, PdfFailure>;

// Reads the file with the PDF library in this process. Never throws: a failure the library
// reports is Unreadable, an exception escaping the library is ReaderGaveUp. Text mode stops after the
// page that completes the kept text (kMaxDocumentCharacters of normalised text, document_text.h): the
// string is then the start of the document, and it normalises to the same kept text as the whole.
// Pages mode with `page_characters` stops after the page that brings the pages' normalised text to
// that many characters: the pages after it are not rendered.
PdfResult extract_pdf(std::filesystem::path const& path, PdfMode mode,
                      std::optional<std::uint64_t> page_characters = std::nullopt);

// Where extract_pdf_to hands the strings of a result as it reads: each page in pages mode, the one
// text in text mode, each string in pieces (whole UTF-8 strings) after its start.
class PdfTextOut {
public:
    virtual ~PdfTextOut() = default;
    virtual void start_string() = 0;
    virtual void append(std::string_view piece) = 0;
};
// extract_pdf without holding the result: the failure, if any (`out` then holds part of the text).
std::optional<PdfFailure> extract_pdf_to(std::filesystem::path const& path, PdfMode mode, PdfTextOut& out,
                                         std::optional<std::uint64_t> page_characters = std::nullopt);

// What showing a PDF needs: the counts of its kept text and only its first characters, worked out
// where the text is read, so that the rest never travels.
struct PdfPreview {
    std::string start;            // the first characters of the kept text, valid UTF-8
    std::uint64_t characters = 0; // of the whole kept text, counted as read_document counts them
    std::uint64_t words = 0;
    std::uint64_t weight = 0; // text_weight of the whole kept text
    bool truncated = false;
    bool operator==(PdfPreview const&) const = default;
};
using PdfPreviewResult = std::variant<PdfPreview, PdfFailure>;

// Text mode's reading, kept as a preview holding `held_characters` of the kept text.
PdfPreviewResult extract_pdf_preview(std::filesystem::path const& path, std::size_t held_characters);

// The marker that starts the worker's reply on its standard output (19 bytes with the blank).
inline constexpr std::string_view kPdfReplyPrefix = "QUELVARN-PDF-REPLY ";

// {"pages":[…] or null,"failure":null or {"kind":…[,"detail":…]}}, compact, on one line.
std::string worker_reply_json(PdfResult const& result);

// The whole reply as the worker writes it: line feed, marker, JSON, line feed.
std::string worker_reply_line(PdfResult const& result);
// A preview's reply line: {"preview":{"start":…,"characters":…,"words":…,"weight":…,"truncated":…},
// "failure":null}; a failure's is worker_reply_line's.
std::string worker_preview_line(PdfPreview const& preview);

} // namespace quelvarn::documents
