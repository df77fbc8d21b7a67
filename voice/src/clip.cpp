/*
 * Writes a clip of float samples as a 16-bit mono 16 kHz WAV file, and removes clips that earlier
 * runs left behind. write_clip_wav_at creates the folder, opens the file under a ClipFile that
 * owns its path, writes a 44-byte header whose two length fields are still zero, streams the
 * samples in converted pieces, and then patches both lengths in place with pwrite.
 * remove_leftover_clip deletes the shared clip.wav and each per-process clip-{pid}.wav whose
 * process has ended.
 */
#include <voice/clip.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <platform/process_facts.h>

namespace quelvarn::voice {

namespace {

// Samples converted and written per call: 256 KiB, few system calls for a 600 s clip while the
// buffer stays in the cache.
constexpr std::size_t kSamplesPerWrite = 128 * 1024;
// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header, so the samples start at
// byte 44.
constexpr std::size_t kHeaderBytes = 44;

// Lowest byte first, whatever the host's byte order, because WAV fields are little-endian.
void put_u32(char* at, std::uint32_t value) {
    for (int index = 0; index < 4; ++index)
        at[index] = static_cast<char>((value >> (8 * index)) & 0xFF);
}

void put_u16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value & 0xFF);
    at[1] = static_cast<char>(value >> 8);
}

// The header with both length fields still zero: they are filled in when the file is finished.
std::string wav_header() {
    std::string header(kHeaderBytes, '\0');
    std::memcpy(header.data(), "RIFF", 4);
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    // A fmt chunk of 16 bytes is the plain PCM form, with no extension fields.
    put_u32(header.data() + 16, 16);
    put_u16(header.data() + 20, 1);     // integer PCM
    put_u16(header.data() + 22, 1);     // mono
    put_u32(header.data() + 24, 16000); // samples per second
    // 16000 samples per second times 2 bytes per frame gives 32000.
    put_u32(header.data() + 28, 32000); // bytes per second
    put_u16(header.data() + 32, 2);     // bytes per frame
    put_u16(header.data() + 34, 16);    // bits per sample
    std::memcpy(header.data() + 36, "data", 4);
    return header;
}

// Clamped (a NaN stays NaN), scaled, NaN to 0, truncated toward zero; the result is always within
// ±32767. Written without library calls or branches so that the loop over a clip vectorises.
std::int16_t to_pcm16(float sample) {
    float const clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    float const scaled = clamped * 32767.0f;
    float const defined = scaled == scaled ? scaled : 0.0f;
    // For example, 0.5 scales to 16383.5 and becomes 16383, and -2.0 clamps to -32767.
    return static_cast<std::int16_t>(static_cast<std::int32_t>(defined));
}

// The buffer is written as raw bytes, so on a big-endian host each value is swapped first.
std::uint16_t little_endian(std::int16_t value) {
    auto const bits = static_cast<std::uint16_t>(value);
    if constexpr (std::endian::native == std::endian::little)
        return bits;
    else
        return static_cast<std::uint16_t>((bits >> 8) | (bits << 8));
}

// Short writes advance both the view and the offset, and EINTR retries. Writing at an offset
// leaves the file position alone, so the header can be patched after the samples.
core::Status write_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        auto written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return core::fail(core::last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

VoiceOutcome write_samples(int fd, std::span<float const> samples) {
    // One buffer, no larger than a single piece, is reused for every piece. An empty clip skips
    // the loop and writes no sample bytes.
    std::vector<std::uint16_t> buffer(std::min(samples.size(), kSamplesPerWrite));
    while (!samples.empty()) {
        auto const piece = samples.first(std::min(samples.size(), kSamplesPerWrite));
        for (std::size_t index = 0; index < piece.size(); ++index)
            buffer[index] = little_endian(to_pcm16(piece[index]));
        samples = samples.subspan(piece.size());
        // A full buffer is written on the way; the last, partly filled one finishes the file.
        bool const finishing = piece.size() < kSamplesPerWrite;
        auto const bytes = std::string_view(reinterpret_cast<char const*>(buffer.data()), piece.size() * 2);
        if (auto written = core::write_all(fd, bytes); !written)
            return voice_fail(VoiceError::audio(fmt::format(
                "{}: {}", finishing ? "cannot finish the recording" : "cannot write a sample", written.error().text)));
    }
    return {};
}

VoiceOutcome finish(int fd, std::size_t sample_count) {
    // For example, 600 s at 16000 Hz is 9,600,000 samples, which gives 19,200,000 data bytes and a
    // RIFF length of 19,200,036.
    auto const data_bytes = std::uint64_t{sample_count} * 2;
    // The sum is checked in 64 bits. The RIFF length must fit in 32 bits, which allows about
    // 134,000 s of audio (roughly 37 hours) at 32000 bytes per second.
    if (data_bytes + kHeaderBytes - 8 > std::numeric_limits<std::uint32_t>::max())
        return voice_fail(VoiceError::audio("cannot finish the recording: the clip is too long for a WAV file"));
    char riff_length[4];
    char data_length[4];
    put_u32(riff_length, static_cast<std::uint32_t>(data_bytes + kHeaderBytes - 8));
    put_u32(data_length, static_cast<std::uint32_t>(data_bytes));
    // The RIFF length goes at offset 4 and the data length at offset 40. The second is written
    // only if the first succeeded.
    auto filled = write_at(fd, std::string_view(riff_length, 4), 4);
    if (filled)
        filled = write_at(fd, std::string_view(data_length, 4), 40);
    if (!filled)
        return voice_fail(VoiceError::audio(fmt::format("cannot finish the recording: {}", filled.error().text)));
    return {};
}

// The pid of "clip-{pid}.wav", else nothing.
std::optional<std::uint64_t> command_line_clip_pid(std::string_view name) {
    constexpr std::string_view prefix = "clip-";
    constexpr std::string_view suffix = ".wav";
    // "clip-.wav", which has no digits, is refused here. "clip-12a.wav" and "clip--5.wav" are
    // refused below, because from_chars must consume every character and does not accept a sign
    // for an unsigned type.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() == prefix.size() + suffix.size())
        return std::nullopt;
    auto const digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::uint64_t pid = 0;
    auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (problem != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return pid;
}

} // namespace

std::filesystem::path clip_path(std::filesystem::path const& data_dir) {
    return data_dir / "voice" / "clip.wav";
}

// The moved-from object is left with an empty path, so its remove_clip does nothing.
ClipFile::ClipFile(ClipFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {})) {}

// The file this object owned is removed before it takes the other's path, so that file is not left
// behind.
ClipFile& ClipFile::operator=(ClipFile&& other) noexcept {
    if (this != &other) {
        remove_clip();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

// Errors are ignored. Clearing the path makes a second call do nothing.
void ClipFile::remove_clip() {
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
    m_path.clear();
}

std::filesystem::path command_line_clip_path(std::filesystem::path const& data_dir, std::uint64_t pid) {
    return data_dir / "voice" / fmt::format("clip-{}.wav", pid);
}

VoiceResult<ClipFile> write_clip_wav(std::span<float const> samples, std::filesystem::path const& data_dir) {
    return write_clip_wav_at(samples, clip_path(data_dir));
}

VoiceResult<ClipFile> write_clip_wav_at(std::span<float const> samples, std::filesystem::path const& path) {
    std::error_code error;
    // Succeeds without error when the folder already exists.
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return voice_fail(VoiceError::audio(
            fmt::format("cannot create {}: {}", path.parent_path().string(), core::os_error_text(error))));

    // From here on a failure leaves no half-written clip behind.
    ClipFile clip(path);
    // O_TRUNC replaces an earlier clip at the same path, and mode 0600 limits it to the owner.
    auto file = core::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file)
        return voice_fail(VoiceError::audio(fmt::format("cannot write {}: {}", path.string(), file.error().text)));
    if (auto written = core::write_all(file->get(), wav_header()); !written)
        return voice_fail(VoiceError::audio(fmt::format("cannot write {}: {}", path.string(), written.error().text)));
    TRY_VOID(write_samples(file->get(), samples));
    // The lengths are only known once every sample has been written.
    TRY_VOID(finish(file->get(), samples.size()));
    return clip;
}

void remove_leftover_clip(std::filesystem::path const& data_dir) {
    // clip.wav is always a candidate. Removing it when it is absent returns false without an
    // error, so nothing is logged.
    std::vector<std::filesystem::path> leftovers{clip_path(data_dir)};
    std::error_code error;
    // A missing voice folder sets the error and ends the loop before any entry is read.
    for (std::filesystem::directory_iterator entries(data_dir / "voice", error), end; !error && entries != end;
         entries.increment(error)) {
        auto const pid = command_line_clip_pid(entries->path().filename().native());
        // A live command line is still transcribing its clip.
        if (pid && !platform::process_alive(*pid))
            leftovers.push_back(entries->path());
    }
    for (auto const& path : leftovers) {
        if (std::filesystem::remove(path, error)) {
            core::log_info("quelvarn_voice", "removed a voice clip left by an earlier run");
        } else if (error) {
            core::log_warn("quelvarn_voice", "could not remove a leftover voice clip",
                           {{"error", core::os_error_text(error)}, {"path", path}});
        }
    }
}

} // namespace quelvarn::voice
