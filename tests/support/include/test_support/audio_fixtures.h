#pragma once
// Audio made up for tests and benchmarks: tone bursts that the level gate takes for speech, and WAV
// files of any sample layout.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quelvarn::test {

// Mono: `seconds` of 440 Hz bursts (0.2 s on at amplitude 0.5, 0.2 s off), so loud and quiet windows differ.
std::vector<float> tone_bursts(double seconds, std::uint32_t rate);

// A RIFF/WAVE file around raw sample bytes: format tag 1 (integer PCM), 3 (float) or 0xFFFE (extensible,
// with `sub_format` as its sub-format).
std::string wav_bytes(std::uint16_t format_tag, std::uint16_t bits, std::uint16_t channels, std::uint32_t rate,
                      std::string const& data, std::uint16_t sub_format = 1);

// 16-bit little-endian bytes of the given values.
std::string pcm16_bytes(std::vector<std::int16_t> const& samples);

} // namespace quelvarn::test
