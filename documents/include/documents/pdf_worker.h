#pragma once
// PDF text through a worker child: the program starts its worker program (or, when that is not
// installed, its own executable again in the hidden worker role), reads one reply line from the child's
// standard output and kills a child that runs 90 s.
// Any thread; each call blocks its caller until the child has ended (or, with no executable
// remembered, while the text is extracted in this process without a time limit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <documents/pdf.h>

namespace quelvarn::documents {

inline constexpr std::string_view kPdfWorkerWord = "__quelvarn-pdf-worker";
// The worker's mode word (beside "text" and "pages") for a preview of kDocumentPreviewCharacters.
inline constexpr std::string_view kPdfPreviewWord = "preview";
// In pages mode a further word that is a decimal number of characters is extract_pdf's page budget.
inline constexpr char const* kPdfWorkerUsage = "usage: __quelvarn-pdf-worker text|pages|preview <path>\n";
// The worker role alone as a program of its own, <folder of the executable>/../lib/quelvarn/<file>,
// beside the private libraries. It takes the same arguments as the executable's hidden role.
inline constexpr std::string_view kPdfWorkerProgramFile = "quelvarn-pdf-worker";
inline constexpr std::chrono::seconds kPdfWorkerTimeLimit{90};
inline constexpr std::chrono::milliseconds kPdfWorkerPollInterval{20};
inline constexpr std::size_t kMaxPdfWorkerOutputBytes = 268'435'456;

// The PDF's text in the given mode, through a worker child of the remembered executable.
PdfResult run_pdf_worker(std::filesystem::path const& path, PdfMode mode);
// The same for a file the caller holds open (borrowed; the child gets it as /dev/fd/3); in pages mode,
// with `page_characters`, the worker renders no page after the one that meets that budget (extract_pdf).
PdfResult run_pdf_worker(int fd, PdfMode mode, std::optional<std::uint64_t> page_characters = std::nullopt);

// One worker run of `program` with these arguments, killed once `limit` has passed; `descriptor`
// (borrowed) becomes the child's descriptor 3. The seam that tests drive with script workers.
PdfResult run_pdf_worker_with(std::filesystem::path const& program, std::vector<std::string> const& args,
                              std::chrono::milliseconds limit, std::optional<int> descriptor = std::nullopt);

// The preview of a PDF the caller holds open (borrowed), through a worker child as run_pdf_worker.
PdfPreviewResult run_pdf_preview_worker(int fd);

// The text-mode strings joined with nothing between them, or the failure as the user reads it.
[[nodiscard]] core::Result<std::string> read_pdf_text(std::filesystem::path const& path, std::string_view name);
[[nodiscard]] core::Result<std::string> read_pdf_text(int fd, std::string_view name);
[[nodiscard]] core::Result<PdfPreview> read_pdf_preview(int fd, std::string_view name);

// The user's text for a failure; always InvalidInput. `name` is the document's name.
core::CoreError pdf_failure_message(PdfFailure const& failure, std::string_view name);

// The strict reading of a reply's JSON; nothing when it is not a well-formed reply. Both members null
// decodes (the caller treats it as the reader giving up).
struct WorkerReply {
    std::optional<std::vector<std::string>> pages;
    std::optional<PdfFailure> failure;
};
std::optional<WorkerReply> decode_worker_reply(std::string_view json);

// The pages of a reply exactly as the worker writes a success, read without the general reader;
// nothing for any other reply, which decode_worker_reply then reads. Where both read a reply, they
// agree.
std::optional<std::vector<std::string>> decode_written_pages(std::string_view json);

// What a finished child's standard output amounts to: the first reply line, decoded.
PdfResult pdf_result_from_output(std::string_view output);
// The same for a preview worker: the preview, or the failure (a failure wins over a preview).
PdfPreviewResult pdf_preview_from_output(std::string_view output);

// The worker role, after the program name (`args[0]` is the role word, then the mode word and the
// path). Sets its own resource limits before the PDF is opened. Returns the exit status (0, 1 or 2).
int pdf_worker_main(std::span<char const* const> args);

} // namespace quelvarn::documents
