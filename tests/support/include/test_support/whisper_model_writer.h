#pragma once
// Writes a tiny whisper.cpp model file (ggml format, one encoder and one decoder layer, 64 wide)
// that answers "Hello there." for any clip in any language: every weight is zero except the token
// rows of "Hello", " there." and end-of-text and the decoder positions after the four-token prompt,
// which spell out exactly that answer. Optionally padded (through a long vocabulary entry) to an
// exact file size, for example a catalogue model's size.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quelvarn::test {

// Throws std::runtime_error when the file cannot be written or the size is too small.
void write_whisper_test_model(std::filesystem::path const& path, std::optional<std::uint64_t> file_bytes = {});

} // namespace quelvarn::test
