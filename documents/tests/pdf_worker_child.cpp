// The PDF-worker role alone, for tests and benchmarks: `documents_test_pdf_worker __quelvarn-pdf-worker
// text|pages <path>` behaves as the program does in that role.
#include <span>
#include <string_view>

#include <documents/pdf_worker.h>

int main(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != quelvarn::documents::kPdfWorkerWord)
        return 2;
    return quelvarn::documents::pdf_worker_main(
        std::span<char const* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
