// Feeds arbitrary bytes to the parent's reading of a PDF worker's output (pages or a preview).
// Whatever it reads, the worker's own writer must write back in a form that reads the same; and where the fast reading
// of a written reply takes the bytes, the general reader must read the same pages from them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <core/text.h>
#include <documents/pdf_worker.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace quelvarn::documents;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const result = pdf_result_from_output(input);
    if (pdf_result_from_output(worker_reply_line(result)) != result)
        __builtin_trap();
    // A preview's reply reads back as what was written.
    auto const previewed = pdf_preview_from_output(input);
    if (auto const* preview = std::get_if<PdfPreview>(&previewed))
        if (pdf_preview_from_output(worker_preview_line(*preview)) != previewed)
            __builtin_trap();
    if (auto const fast = decode_written_pages(input)) {
        auto const general = decode_worker_reply(quelvarn::core::lossy_utf8(input));
        if (!general || general->failure || !general->pages || *general->pages != *fast)
            __builtin_trap();
    }
    return 0;
}
