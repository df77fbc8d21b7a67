#include <platform/wav_file.h>

#include <bit>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

core::Status read_at(int fd, char* into, std::size_t size, off_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        auto got = ::pread(fd, into + filled, size - filled, offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return core::fail(core::last_os_error());
        if (got == 0)
            return core::fail(not_wav("the file ended early"));
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

// Reads `size` bytes at an offset of the file into a buffer.
using ReadAt = std::function<core::Status(char* into, std::size_t size, std::size_t offset)>;

// Walks the chunk headers with small reads, then reads the samples straight into their buffer.
core::Result<WavAudio> read_wav(std::size_t file_size, ReadAt const& read_bytes) {
    constexpr std::size_t kHead = 12;
    if (file_size < kHead)
        return core::fail(not_wav("no RIFF/WAVE header"));
    std::string head(kHead, '\0');
    TRY_VOID(read_bytes(head.data(), kHead, 0));
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
        return core::fail(not_wav("no RIFF/WAVE header"));
    WavAudio audio;
    bool have_format = false;
    std::size_t at = kHead;
    while (at + 8 <= file_size) {
        std::string chunk(8, '\0');
        TRY_VOID(read_bytes(chunk.data(), 8, at));
        std::size_t const size = read_u32(chunk, 4);
        std::size_t const body = at + 8;
        std::size_t const available = std::min(size, file_size - body);
        if (chunk.starts_with("fmt ")) {
            std::string format(std::min<std::size_t>(available, 256), '\0');
            TRY_VOID(read_bytes(format.data(), format.size(), body));
            TRY_VOID(read_format(format, audio));
            have_format = true;
        } else if (chunk.starts_with("data")) {
            if (!have_format)
                return core::fail(not_wav("the data chunk comes before the format chunk"));
            // A writer that stopped early leaves a shorter chunk than its header says: keep what is there.
            audio.data.resize(available - available % sample_format_bytes(audio.format));
            TRY_VOID(read_bytes(audio.data.data(), audio.data.size(), body));
            return audio;
        }
        at = body + size + (size & 1); // chunks are padded to an even length
    }
    return core::fail(not_wav(have_format ? "no data chunk" : "no format chunk"));
}

template <SampleFormat Format> void convert_all(WavAudio const& audio, std::vector<float>& samples) {
    auto const step = sample_format_bytes(Format);
    char const* at = audio.data.data();
    for (std::size_t index = 0; index < samples.size(); ++index, at += step)
        samples[index] = sample_as_float(Format, at);
}

} // namespace

core::Result<WavAudio> parse_wav(std::string_view bytes) {
    return read_wav(bytes.size(), [&](char* into, std::size_t size, std::size_t offset) -> core::Status {
        std::memcpy(into, bytes.data() + offset, size); // the walk never reads past the size it was given
        return {};
    });
}

core::Result<WavAudio> read_wav_file(std::filesystem::path const& path) {
    auto fd = TRY(core::open_fd(path, O_RDONLY));
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0)
        return core::fail(core::last_os_error());
    return read_wav(static_cast<std::size_t>(std::max<off_t>(facts.st_size, 0)),
                    [&](char* into, std::size_t size, std::size_t offset) {
                        return read_at(fd.get(), into, size, static_cast<off_t>(offset));
                    });
}

std::size_t wav_sample_count(WavAudio const& audio) {
    return audio.data.size() / sample_format_bytes(audio.format);
}

std::vector<float> wav_samples_as_float(WavAudio const& audio) {
    std::vector<float> samples(wav_sample_count(audio));
    // One loop per format, so the per-sample work has no branch on the format.
    switch (audio.format) {
    case SampleFormat::U8:
        convert_all<SampleFormat::U8>(audio, samples);
        break;
    case SampleFormat::I16:
        convert_all<SampleFormat::I16>(audio, samples);
        break;
    case SampleFormat::I24:
        convert_all<SampleFormat::I24>(audio, samples);
        break;
    case SampleFormat::I32:
        convert_all<SampleFormat::I32>(audio, samples);
        break;
    case SampleFormat::F32:
        convert_all<SampleFormat::F32>(audio, samples);
        break;
    case SampleFormat::F64:
        convert_all<SampleFormat::F64>(audio, samples);
        break;
    default:
        break;
    }
    return samples;
}

} // namespace quelvarn::platform
