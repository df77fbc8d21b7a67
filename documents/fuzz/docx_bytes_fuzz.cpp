// Feeds arbitrary bytes to the Word reader as a whole .docx file: the archive checks, the bounded
// read of the document part and the walk.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <core/text.h>
#include <documents/docx.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto text = quelvarn::documents::docx_bytes_to_text({reinterpret_cast<char const*>(data), size}, "f.docx");
    if (text && !quelvarn::core::is_valid_utf8(*text))
        __builtin_trap();
    return 0;
}
