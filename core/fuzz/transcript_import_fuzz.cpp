// Feeds arbitrary text to the transcript import as a file the user picked would reach it: the reader,
// then the checks made before anything is stored. An accepted transcript must write out and read back
// to the same text; every refusal is invalid input with a text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <core/chat_transcript.h>
#include <core/text.h>

namespace {

void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    // The file reader refuses anything that is not UTF-8 before parsing.
    if (!quelvarn::core::is_valid_utf8(text))
        return 0;
    auto transcript = quelvarn::core::parse_transcript_text(text);
    if (!transcript) {
        check(transcript.error().kind == quelvarn::core::ErrorKind::InvalidInput && !transcript.error().text.empty());
        return 0;
    }
    auto title = quelvarn::core::check_transcript(*transcript);
    check(title.has_value() || !title.error().text.empty());

    auto const written = quelvarn::core::transcript_to_text(*transcript);
    auto again = quelvarn::core::parse_transcript_text(written);
    check(again.has_value());
    check(quelvarn::core::transcript_to_text(*again) == written);
    return 0;
}
