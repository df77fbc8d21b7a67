#include <documents/pdf_worker.h>

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <core/text.h>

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

} // namespace

int pdf_worker_main(std::span<char const* const> args) {
    auto const mode =
        args.size() >= 3 && core::is_valid_utf8(args[1]) ? parse_pdf_mode(args[1]) : std::optional<PdfMode>{};
    if (!mode) {
        std::fputs("usage: __quelvarn-pdf-worker text|pages <path>\n", stderr);
        return 2;
    }
    apply_worker_limits();
    // The text goes straight into the reply as it is read: one buffer, set aside for a whole kept text
    // at once, so that a long reply neither grows through fresh memory nor is copied.
    detail::WorkerReplyWriter reply(kReplyReserveBytes);
    auto const failure = extract_pdf_to(args[2], *mode, reply);
    auto const line = failure ? worker_reply_line(*failure) : reply.finish();
    ::flockfile(stdout);
    bool const written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    ::funlockfile(stdout);
    return written ? 0 : 1;
}

} // namespace quelvarn::documents
