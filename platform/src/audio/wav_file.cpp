#include <platform/wav_file.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include <core/fd.h>

namespace quelvarn::platform {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are read in place");

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

core::CoreError not_wav(std::string_view why) {
    return core::CoreError::invalid_input(fmt::format("not a WAV file: {}", why));
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
    std::uint16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

core::Result<SampleFormat> format_of(std::uint16_t tag, std::uint16_t bits) {
    if (tag == kFormatPcm) {
        switch (bits) {
        case 8:
            return SampleFormat::U8;
        case 16:
            return SampleFormat::I16;
        case 24:
            return SampleFormat::I24;
        case 32:
            return SampleFormat::I32;
        default:
            break;
        }
    } else if (tag == kFormatFloat) {
        if (bits == 32)
            return SampleFormat::F32;
        if (bits == 64)
            return SampleFormat::F64;
    }
    return core::fail(not_wav(fmt::format("format {} with {} bits per sample is not supported", tag, bits)));
}

core::Status read_format(std::string_view chunk, WavAudio& audio) {
    if (chunk.size() < 16)
        return core::fail(not_wav("the format chunk is too short"));
    std::uint16_t tag = read_u16(chunk, 0);
    audio.channels = read_u16(chunk, 2);
    audio.sample_rate = read_u32(chunk, 4);
    std::uint16_t block_align = read_u16(chunk, 12);
    std::uint16_t bits = read_u16(chunk, 14);
    if (tag == kFormatExtensible) {
        if (chunk.size() < 26)
            return core::fail(not_wav("the extensible format chunk is too short"));
        tag = read_u16(chunk, 24); // the first two bytes of the sub-format GUID
    }
    audio.format = TRY(format_of(tag, bits));
    if (audio.channels == 0 || audio.sample_rate == 0)
        return core::fail(not_wav("no channels or no sample rate"));
    if (block_align != audio.channels * sample_format_bytes(audio.format))
        return core::fail(not_wav("the frame size does not match the format"));
    return {};
}

template <typename T> T load(char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

float sample_as_float(SampleFormat format, char const* at) {
    switch (format) {
    case SampleFormat::U8:
        return static_cast<float>(static_cast<int>(load<std::uint8_t>(at)) - 128) / 128.0f;
    case SampleFormat::I16:
        return static_cast<float>(load<std::int16_t>(at)) / 32768.0f;
    case SampleFormat::I24: {
        auto raw = static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[0])) |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[2])) << 16;
        auto value = static_cast<std::int32_t>(raw << 8) >> 8; // sign-extend the 24 bits
        return static_cast<float>(value) / 8388608.0f;
    }
    case SampleFormat::I32:
        return static_cast<float>(load<std::int32_t>(at)) / 2147483648.0f;
    case SampleFormat::F32:
        return load<float>(at);
    case SampleFormat::F64:
        return static_cast<float>(load<double>(at));
    default:
        return 0.0f;
    }
}

} // namespace

core::Result<WavAudio> parse_wav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return core::fail(not_wav("no RIFF/WAVE header"));
    WavAudio audio;
    bool have_format = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        auto id = bytes.substr(at, 4);
        std::size_t size = read_u32(bytes, at + 4);
        std::size_t body = at + 8;
        std::size_t available = std::min(size, bytes.size() - body);
        if (id == "fmt ") {
            TRY_VOID(read_format(bytes.substr(body, available), audio));
            have_format = true;
        } else if (id == "data") {
            if (!have_format)
                return core::fail(not_wav("the data chunk comes before the format chunk"));
            // A writer that stopped early leaves a shorter chunk than its header says: keep what is there.
            auto sample_bytes = sample_format_bytes(audio.format);
            audio.data.assign(bytes.substr(body, available - available % sample_bytes));
            return audio;
        }
        at = body + size + (size & 1); // chunks are padded to an even length
    }
    return core::fail(not_wav(have_format ? "no data chunk" : "no format chunk"));
}

core::Result<WavAudio> read_wav_file(std::filesystem::path const& path) {
    auto bytes = TRY(core::read_file(path));
    return parse_wav(bytes);
}

std::size_t wav_sample_count(WavAudio const& audio) {
    return audio.data.size() / sample_format_bytes(audio.format);
}

std::vector<float> wav_samples_as_float(WavAudio const& audio) {
    auto const step = sample_format_bytes(audio.format);
    std::vector<float> samples(wav_sample_count(audio));
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = sample_as_float(audio.format, audio.data.data() + index * step);
    return samples;
}

} // namespace quelvarn::platform
