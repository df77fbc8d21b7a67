/*
 * Parses RIFF/WAVE audio, either from bytes in memory or from a file, and converts its samples to
 * floats. find_data walks the chunk headers through a ReadAt function, so one walk serves both the
 * in-memory parse, which copies from the string, and the file readers, which use pread. It returns
 * the format and the byte range of whole samples in the data chunk. parse_wav and read_wav_file
 * load that range at once, while WavFileReader keeps the file open with an offset and a count of
 * bytes left and converts samples on demand in read_floats.
 */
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

// Little-endian, as the static_assert requires; callers first make sure that at + 4 lies inside
// bytes.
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

// Maps a WAV format tag and a sample width to a SampleFormat: tag 1 with 24 bits is I24, tag 3
// with 64 bits is F64, and tag 3 with 16 bits fails.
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

// Fields sit at fixed offsets of the 16-byte base chunk: tag at 0, channels at 2, rate at 4, block
// alignment at 12, bits per sample at 14. audio is partly filled even when the check then fails.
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
        // The first two bytes of the sub-format GUID hold the plain format code, so an extensible
        // PCM or float file then goes through format_of like tag 1 or 3.
        tag = read_u16(chunk, 24); // the first two bytes of the sub-format GUID
    }
    audio.format = TRY(format_of(tag, bits));
    if (audio.channels == 0 || audio.sample_rate == 0)
        return core::fail(not_wav("no channels or no sample rate"));
    // Stereo I16 needs a block alignment of 2 × 2 = 4; any other value rejects the file.
    if (block_align != audio.channels * sample_format_bytes(audio.format))
        return core::fail(not_wav("the frame size does not match the format"));
    return {};
}

template <typename T> T load(char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Scales integer formats to about [-1, 1): 16-bit -32768 gives -1.0 and 32767 about 0.99997. U8 is
// offset by 128 first, so 0 gives -1.0 and 128 gives 0.0. Floats pass through and doubles are
// narrowed.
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
        // Bytes FF FF FF build 0x00FFFFFF; shifting left by 8 and arithmetically right by 8 gives
        // -1.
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

// Loops because pread may return fewer bytes than asked. EINTR retries, any other error returns
// the OS error, and reaching end of file before size bytes is reported as a truncated WAV.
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

// The format and where the samples lie.
struct DataChunk {
    WavAudio format; // without data
    std::size_t offset = 0;
    std::size_t size = 0; // whole samples only
};

// Walks the chunk headers with small reads.
core::Result<DataChunk> find_data(std::size_t file_size, ReadAt const& read_bytes) {
    // The RIFF header is 12 bytes: "RIFF", a 4-byte size that is not checked, and "WAVE".
    constexpr std::size_t kHead = 12;
    if (file_size < kHead)
        return core::fail(not_wav("no RIFF/WAVE header"));
    std::string head(kHead, '\0');
    TRY_VOID(read_bytes(head.data(), kHead, 0));
    if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE")
        return core::fail(not_wav("no RIFF/WAVE header"));
    DataChunk found;
    bool have_format = false;
    std::size_t at = kHead;
    // Each chunk starts with an 8-byte header: a four-character id and a 32-bit little-endian body
    // size. The walk stops once fewer than 8 bytes remain.
    while (at + 8 <= file_size) {
        std::string chunk(8, '\0');
        TRY_VOID(read_bytes(chunk.data(), 8, at));
        std::size_t const size = read_u32(chunk, 4);
        std::size_t const body = at + 8;
        // Clips the declared size to what the file holds, so no read goes past file_size even when
        // a header overstates its body.
        std::size_t const available = std::min(size, file_size - body);
        if (chunk.starts_with("fmt ")) {
            // At most 256 bytes of the format chunk are read; read_format needs only the first 26.
            std::string format(std::min<std::size_t>(available, 256), '\0');
            TRY_VOID(read_bytes(format.data(), format.size(), body));
            TRY_VOID(read_format(format, found.format));
            have_format = true;
        } else if (chunk.starts_with("data")) {
            if (!have_format)
                return core::fail(not_wav("the data chunk comes before the format chunk"));
            // A writer that stopped early leaves a shorter chunk than its header says: keep what is there.
            found.offset = body;
            // With 1001 bytes of I16 data, 1000 are kept and the partial sample at the end is
            // dropped.
            found.size = available - available % sample_format_bytes(found.format.format);
            return found;
        }
        // A 7-byte chunk at offset 12 moves the walk to 12 + 8 + 7 + 1 = 28. Every chunk other
        // than fmt and data is skipped this way.
        at = body + size + (size & 1); // chunks are padded to an even length
    }
    return core::fail(not_wav(have_format ? "no data chunk" : "no format chunk"));
}

ReadAt file_reader(int fd) {
    return [fd](char* into, std::size_t size, std::size_t offset) {
        return read_at(fd, into, size, static_cast<off_t>(offset));
    };
}

core::Result<std::size_t> file_size_of(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0)
        return core::fail(core::last_os_error());
    // A negative size is clamped to 0, which find_data then rejects as having no RIFF header.
    return static_cast<std::size_t>(std::max<off_t>(facts.st_size, 0));
}

// The format is a template argument, so sample_as_float's switch is settled at compile time; step
// is the sample width, for example 3 bytes for I24.
template <SampleFormat Format> void convert_all(char const* bytes, std::size_t count, float* out) {
    auto const step = sample_format_bytes(Format);
    for (std::size_t index = 0; index < count; ++index, bytes += step)
        out[index] = sample_as_float(Format, bytes);
}

// One loop per format, so the per-sample work has no branch on the format.
void convert_samples(SampleFormat format, char const* bytes, std::size_t count, float* out) {
    switch (format) {
    case SampleFormat::U8:
        convert_all<SampleFormat::U8>(bytes, count, out);
        break;
    case SampleFormat::I16:
        convert_all<SampleFormat::I16>(bytes, count, out);
        break;
    case SampleFormat::I24:
        convert_all<SampleFormat::I24>(bytes, count, out);
        break;
    case SampleFormat::I32:
        convert_all<SampleFormat::I32>(bytes, count, out);
        break;
    case SampleFormat::F32:
        convert_all<SampleFormat::F32>(bytes, count, out);
        break;
    case SampleFormat::F64:
        convert_all<SampleFormat::F64>(bytes, count, out);
        break;
    default:
        // An unknown format gives silence, as sample_as_float's default case does.
        std::fill_n(out, count, 0.0f);
        break;
    }
}

} // namespace

core::Result<WavAudio> parse_wav(std::string_view bytes) {
    auto found = TRY(find_data(bytes.size(), [&](char* into, std::size_t size, std::size_t offset) -> core::Status {
        std::memcpy(into, bytes.data() + offset, size); // the walk never reads past the size it was given
        return {};
    }));
    // Copies exactly the whole-sample range the walk found.
    found.format.data.assign(bytes.substr(found.offset, found.size));
    return std::move(found.format);
}

core::Result<WavAudio> read_wav_file(std::filesystem::path const& path) {
    auto fd = TRY(core::open_fd(path, O_RDONLY));
    auto const read_bytes = file_reader(fd.get());
    auto const file_size = TRY(file_size_of(fd.get()));
    auto found = TRY(find_data(file_size, read_bytes));
    // The buffer is sized to the range and filled by one read_at.
    found.format.data.resize(found.size);
    TRY_VOID(read_bytes(found.format.data.data(), found.size, found.offset));
    return std::move(found.format);
}

std::size_t wav_sample_count(WavAudio const& audio) {
    // Counts samples across all channels, not frames: 100 bytes of stereo I16 are 50 samples.
    return audio.data.size() / sample_format_bytes(audio.format);
}

std::vector<float> wav_samples_as_float(WavAudio const& audio) {
    std::vector<float> samples(wav_sample_count(audio));
    convert_samples(audio.format, audio.data.data(), samples.size(), samples.data());
    return samples;
}

// Only the header walk runs here; the samples stay in the file until read_floats.
core::Result<WavFileReader> WavFileReader::open(std::filesystem::path const& path) {
    auto fd = TRY(core::open_fd(path, O_RDONLY));
    auto const file_size = TRY(file_size_of(fd.get()));
    auto found = TRY(find_data(file_size, file_reader(fd.get())));
    WavFileReader reader;
    reader.m_fd = std::move(fd);
    reader.m_format = std::move(found.format);
    reader.m_offset = found.offset;
    reader.m_left = found.size;
    return reader;
}

core::Result<std::size_t> WavFileReader::read_floats(std::span<float> out) {
    auto const step = sample_format_bytes(m_format.format);
    // Takes as many whole samples as both out and the remaining bytes allow; it returns 0 once the
    // data is used up or out is empty.
    auto const count = std::min(out.size(), m_left / step);
    if (count == 0)
        return std::size_t{0};
    // m_bytes is reused between calls, so its capacity grows to the largest request and stays
    // there.
    m_bytes.resize(count * step);
    TRY_VOID(read_at(m_fd.get(), m_bytes.data(), m_bytes.size(), static_cast<off_t>(m_offset)));
    // Offset and remaining count advance only after a successful read, so a failed read leaves the
    // reader where it was.
    m_offset += m_bytes.size();
    m_left -= m_bytes.size();
    convert_samples(m_format.format, m_bytes.data(), count, out.data());
    return count;
}

} // namespace quelvarn::platform
