// quelvarn-pdf-worker: the executable's hidden PDF-worker role as a small program of its own, with the
// PDF reader linked in. `quelvarn-pdf-worker __quelvarn-pdf-worker text|pages|preview <path> …` behaves as
// `quelvarn-desktop __quelvarn-pdf-worker text|pages|preview <path> …` does.

#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include <documents/pdf_worker.h>
#include <platform/process_facts.h>

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard output must stay closed to the reply, never
    // become a file that the reply lands in.
    quelvarn::platform::ensure_standard_descriptors_open();
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || std::string_view(argv[1]) != quelvarn::documents::kPdfWorkerWord) {
        std::fputs(quelvarn::documents::kPdfWorkerUsage, stderr);
        return 2;
    }
    return quelvarn::documents::pdf_worker_main(
        std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
