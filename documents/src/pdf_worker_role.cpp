#include <documents/pdf_worker.h>

#include <charconv>
#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <core/text.h>
#include <documents/document_text.h>

#include "worker_reply_writer.h"

namespace quelvarn::documents {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

constexpr rlim_t kAddressSpaceBytes = rlim_t{2} << 30;
constexpr rlim_t kCpuSeconds = 100;
// Room for the reply of a kept text of mostly three-byte characters.
constexpr std::size_t kReplyReserveBytes = std::size_t{8} << 20;

void set_limit(int resource, rlim_t value) {
    rlimit const limit{value, value};
    (void)::setrlimit(resource, &limit);
}

// A hostile PDF must neither exhaust the machine's memory nor outlive the program that asked for it.
// Sanitizer runtimes reserve far more address space than the cap allows, so they go without it.
void apply_worker_limits() {
    if (!kUnderSanitizer)
        set_limit(RLIMIT_AS, kAddressSpaceBytes);
    set_limit(RLIMIT_CPU, kCpuSeconds);
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::string preview_reply(std::filesystem::path const& path) {
    auto const preview = extract_pdf_preview(path, kDocumentPreviewCharacters);
    if (auto const* failure = std::get_if<PdfFailure>(&preview))
        return worker_reply_line(*failure);
    return worker_preview_line(std::get<PdfPreview>(preview));
}

std::string text_reply(std::filesystem::path const& path, PdfMode mode, std::optional<std::uint64_t> page_characters) {
    // The text goes straight into the reply as it is read: one buffer, set aside for a whole kept text
    // at once, so that a long reply neither grows through fresh memory nor is copied.
    detail::WorkerReplyWriter reply(kReplyReserveBytes);
    auto const failure = extract_pdf_to(path, mode, reply, page_characters);
    return failure ? worker_reply_line(*failure) : reply.finish();
}

// The page budget of pages mode: its third word when that is a decimal number. Words after the path
// are otherwise not read.
std::optional<std::uint64_t> page_budget(std::span<char const* const> args, PdfMode mode) {
    if (mode != PdfMode::Pages || args.size() < 4)
        return std::nullopt;
    std::string_view const word = args[3];
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc{} || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

} // namespace

int pdf_worker_main(std::span<char const* const> args) {
    bool const well_formed = args.size() >= 3 && core::is_valid_utf8(args[1]);
    bool const preview = well_formed && std::string_view(args[1]) == kPdfPreviewWord;
    auto const mode = well_formed ? parse_pdf_mode(args[1]) : std::optional<PdfMode>{};
    if (!mode && !preview) {
        std::fputs(kPdfWorkerUsage, stderr);
        return 2;
    }
    apply_worker_limits();
    auto const line = preview ? preview_reply(args[2]) : text_reply(args[2], *mode, page_budget(args, *mode));
    ::flockfile(stdout);
    bool const written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    ::funlockfile(stdout);
    return written ? 0 : 1;
}

} // namespace quelvarn::documents
