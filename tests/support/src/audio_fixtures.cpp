/*
 * Builds audio inputs for tests: a float signal of tone bursts and silence, raw 16-bit sample
 * bytes, and complete WAV file images that wrap given sample bytes in a RIFF header with a plain
 * or an extensible format chunk.
 */
#include <test_support/audio_fixtures.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace quelvarn::test {

namespace {

// Appends the low `bytes` bytes of value, least significant first: put(s, 0x0102, 2) appends 0x02
// and then 0x01.
void put(std::string& out, std::uint32_t value, int bytes) {
    for (int index = 0; index < bytes; ++index)
        out.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
}

} // namespace

std::vector<float> tone_bursts(double seconds, std::uint32_t rate) {
    // The sample count is truncated: 1.5 seconds at 16000 Hz gives 24000 samples.
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t index = 0; index < samples.size(); ++index) {
        double const time = static_cast<double>(index) / rate;
        // Each 0.4 s period is a 0.2 s, 440 Hz sine at half amplitude followed by 0.2 s of
        // silence; at 16000 Hz that is 3200 samples on and 3200 off.
        bool const on = std::fmod(time, 0.4) < 0.2;
        samples[index] = on ? static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * time)) : 0.0f;
    }
    return samples;
}

std::string wav_bytes(std::uint16_t format_tag, std::uint16_t bits, std::uint16_t channels, std::uint32_t rate,
                      std::string const& data, std::uint16_t sub_format) {
    bool const extensible = format_tag == 0xFFFE;
    std::string format;
    put(format, format_tag, 2);
    put(format, channels, 2);
    put(format, rate, 4);
    // Byte rate and block align assume whole bytes per sample: 16000 Hz, mono, 16 bits gives 32000
    // and 2.
    put(format, rate * channels * (bits / 8), 4);
    put(format, channels * (bits / 8), 2);
    put(format, bits, 2);
    if (extensible) {
        put(format, 22, 2);   // extension size
        put(format, bits, 2); // valid bits
        put(format, 0, 4);    // channel mask
        put(format, sub_format, 2);
        // The extension size of 22 counts valid bits (2), channel mask (4), sub_format (2) and
        // these 14 fixed bytes.
        format += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string out = "RIFF";
    // The RIFF size covers everything after itself: "WAVE", the 8-byte fmt chunk header, the
    // format, the 8-byte data chunk header and the data, so a 16-byte format with 100 data bytes
    // gives 136.
    put(out, static_cast<std::uint32_t>(4 + 8 + format.size() + 8 + data.size()), 4);
    out += "WAVEfmt ";
    put(out, static_cast<std::uint32_t>(format.size()), 4);
    out += format;
    out += "data";
    put(out, static_cast<std::uint32_t>(data.size()), 4);
    out += data;
    return out;
}

// Two bytes per sample, in host byte order.
std::string pcm16_bytes(std::vector<std::int16_t> const& samples) {
    std::string bytes(samples.size() * 2, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

} // namespace quelvarn::test
