#pragma once
// Reading RIFF/WAVE files: integer PCM of 8, 16, 24 or 32 bits and IEEE floats of 32 or 64 bits,
// plain or in the extensible layout. Pure functions; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/fd.h>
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

// Reads a WAV file's samples piece by piece, so a long file is never held whole. One thread at a time.
class WavFileReader {
public:
    [[nodiscard]] static core::Result<WavFileReader> open(std::filesystem::path const& path);

    // The file's format (its `data` stays empty).
    WavAudio const& format() const { return m_format; }
    // Fills `out` with the next samples converted as wav_samples_as_float does, interleaved; returns
    // how many, 0 at the end. Asking for a multiple of the channel count keeps frames whole.
    [[nodiscard]] core::Result<std::size_t> read_floats(std::span<float> out);

private:
    WavFileReader() = default;
    core::UniqueFd m_fd;
    WavAudio m_format;
    std::size_t m_offset = 0;
    std::size_t m_left = 0;
    std::string m_bytes;
};
// Every stored sample as a float: integers divided by 2^(bits-1) (8-bit samples are unsigned around
// 128), floats as they are. Interleaved like the file.
std::vector<float> wav_samples_as_float(WavAudio const& audio);

} // namespace quelvarn::platform
