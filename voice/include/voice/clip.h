#pragma once
// The voice clip: one 16 kHz mono 16-bit WAV file, voice/clip.wav in the data folder, that lives
// only as long as the transcription it was written for. Any thread; each call blocks on the disk.

#include <cstdint>
#include <filesystem>
#include <span>

#include <voice/voice_error.h>

namespace quelvarn::voice {

std::filesystem::path clip_path(std::filesystem::path const& data_dir);
// The command line's own clip, voice/clip-{pid}.wav: a command line may record beside the window on
// one data folder, and one shared clip.wav would let each overwrite or delete the other's audio.
std::filesystem::path command_line_clip_path(std::filesystem::path const& data_dir, std::uint64_t pid);

// The written clip; releasing it deletes the file (failures ignored).
class ClipFile {
public:
    explicit ClipFile(std::filesystem::path path)
        : m_path(std::move(path)) {}
    ClipFile(ClipFile&& other) noexcept;
    ClipFile& operator=(ClipFile&& other) noexcept;
    ClipFile(ClipFile const&) = delete;
    ClipFile& operator=(ClipFile const&) = delete;
    ~ClipFile() { remove_clip(); }

    std::filesystem::path const& path() const { return m_path; }
    void remove_clip();

private:
    std::filesystem::path m_path;
};

// Replaces the clip with these samples; audio("cannot create {}: {}"), audio("cannot write {}: {}"),
// audio("cannot write a sample: {}") or audio("cannot finish the recording: {}"), and then no file.
[[nodiscard]] VoiceResult<ClipFile> write_clip_wav(std::span<float const> samples,
                                                   std::filesystem::path const& data_dir);
// The same at a path of the caller's choice (its folder is created).
[[nodiscard]] VoiceResult<ClipFile> write_clip_wav_at(std::span<float const> samples,
                                                      std::filesystem::path const& path);

// At start-up: deletes a clip an earlier run left behind (a crash or a kill), and the command line's
// clips whose process has ended; only logs.
void remove_leftover_clip(std::filesystem::path const& data_dir);

} // namespace quelvarn::voice
