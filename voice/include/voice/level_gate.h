#pragma once
// The level gate: a clip that holds no sound, or only steady background noise, is refused before
// the speech program runs. Pure analysis plus one read of the clip; any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <voice/voice_error.h>

namespace quelvarn::voice {

struct Silence {
    float peak_dbfs; // negative infinity for an empty or all-zero input
};
struct SteadyNoise {
    float peak_dbfs;
    float spread_db; // loud against quiet 30 ms windows
};
struct Sound {
    float peak_dbfs;
    float spread_db; // positive infinity when there were too few windows to tell
};
using LevelVerdict = std::variant<Silence, SteadyNoise, Sound>;

// "SteadyNoise { peak_dbfs: -41.5, spread_db: 3.2 }".
std::string level_verdict_text(LevelVerdict const& verdict);

LevelVerdict analyse_level(std::span<float const> samples, std::uint32_t sample_rate);

// The clip's samples mixed to mono (each frame averaged; a short last frame over what it has) and its
// rate; a failure when the file cannot be read or is not a WAV file.
struct MonoAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};
[[nodiscard]] core::Result<MonoAudio> read_clip_mono(std::filesystem::path const& path);

// analyse_level of a WAV file's samples mixed to mono, read in pieces; a failure when it cannot be read.
[[nodiscard]] core::Result<LevelVerdict> analyse_clip(std::filesystem::path const& clip);

// silence or nothing_heard (with an INFO line); a clip that cannot be read passes unmeasured.
[[nodiscard]] VoiceOutcome gate_clip(std::filesystem::path const& clip);

} // namespace quelvarn::voice
