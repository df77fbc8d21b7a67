// Feeds arbitrary text to the walk over word/document.xml. Whatever it accepts from valid UTF-8 must
// come out as valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <core/text.h>
#include <documents/docx.h>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const xml(reinterpret_cast<char const*>(data), size);
    auto text = quelvarn::documents::docx_xml_to_text(xml);
    if (text && quelvarn::core::is_valid_utf8(xml) && !quelvarn::core::is_valid_utf8(*text))
        __builtin_trap();
    return 0;
}
