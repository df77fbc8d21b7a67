#pragma once
// Reading RIFF/WAVE files: integer PCM of 8, 16, 24 or 32 bits and IEEE floats of 32 or 64 bits,
// plain or in the extensible layout. Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <platform/audio_input.h>

namespace quelvarn::platform {

struct WavAudio {
    SampleFormat format = SampleFormat::I16; // U8, I16, I24, I32, F32 or F64
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::string data; // the samples as stored (little-endian), whole samples only
};

// InvalidInput "not a WAV file: {why}" for anything else.
[[nodiscard]] core::Result<WavAudio> parse_wav(std::string_view bytes);
[[nodiscard]] core::Result<WavAudio> read_wav_file(std::filesystem::path const& path);

std::size_t wav_sample_count(WavAudio const& audio);
// Every stored sample as a float: integers divided by 2^(bits-1) (8-bit samples are unsigned around
// 128), floats as they are. Interleaved like the file.
std::vector<float> wav_samples_as_float(WavAudio const& audio);

} // namespace quelvarn::platform
