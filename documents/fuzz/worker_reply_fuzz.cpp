// Feeds arbitrary bytes to the parent's reading of a PDF worker's output. Whatever it reads, the
// worker's own writer must write back in a form that reads the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <documents/pdf_worker.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace quelvarn::documents;
    auto const result = pdf_result_from_output({reinterpret_cast<char const*>(data), size});
    if (pdf_result_from_output(worker_reply_line(result)) != result)
        __builtin_trap();
    return 0;
}
