#include <voice/level_gate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <core/log.h>
#include <platform/wav_file.h>

namespace quelvarn::voice {

namespace {

constexpr std::string_view kTarget = "quelvarn_voice::transcribe";
constexpr float kSilentBelowDbfs = -50.0f;
constexpr float kSteadyBelowDb = 6.0f;
constexpr std::size_t kFewestWindows = 8;

// Floats as a debugging print shows them: "-41.5", "3.0", "inf", "-inf", "NaN".
std::string float_text(float value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    auto text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// IEEE total order as an integer key: negative values reversed, NaN at the ends.
std::int32_t total_order_key(float value) {
    auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Eight running maxima side by side, so the pass is not one long chain of dependent compares; a NaN
// never wins a comparison, and the maximum does not depend on the order.
float sample_peak(std::span<float const> samples) {
    constexpr std::size_t kLanes = 8;
    float lanes[kLanes] = {};
    std::size_t index = 0;
    for (; index + kLanes <= samples.size(); index += kLanes)
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            float const magnitude = std::fabs(samples[index + lane]);
            lanes[lane] = magnitude > lanes[lane] ? magnitude : lanes[lane];
        }
    float peak = 0.0f;
    for (float lane : lanes)
        peak = lane > peak ? lane : peak;
    for (; index < samples.size(); ++index)
        if (std::fabs(samples[index]) > peak)
            peak = std::fabs(samples[index]);
    return peak;
}

// Every measured window is a full one: with a width of at least one sample, a window is skipped only
// when fewer than `width` samples remain. Each window's sum runs in sample order from -0.0; eight
// windows are summed side by side.
std::vector<float> window_levels(std::span<float const> samples, std::uint32_t sample_rate) {
    auto const width = std::max<std::size_t>(static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.03f), 1);
    auto const count = samples.size() / width;
    std::vector<float> levels(count);
    auto const divisor = static_cast<float>(width);
    constexpr std::size_t kLanes = 8;
    std::size_t window = 0;
    for (; window + kLanes <= count; window += kLanes) {
        float sums[kLanes];
        std::fill(std::begin(sums), std::end(sums), -0.0f);
        float const* first = samples.data() + window * width;
        for (std::size_t index = 0; index < width; ++index)
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                float const sample = first[lane * width + index];
                sums[lane] += sample * sample;
            }
        for (std::size_t lane = 0; lane < kLanes; ++lane)
            levels[window + lane] = std::sqrt(sums[lane] / divisor);
    }
    for (; window < count; ++window) {
        float sum = -0.0f;
        for (std::size_t index = window * width; index < (window + 1) * width; ++index)
            sum += samples[index] * samples[index];
        levels[window] = std::sqrt(sum / divisor);
    }
    return levels;
}

} // namespace

std::string level_verdict_text(LevelVerdict const& verdict) {
    if (auto const* silence = std::get_if<Silence>(&verdict))
        return fmt::format("Silence {{ peak_dbfs: {} }}", float_text(silence->peak_dbfs));
    if (auto const* noise = std::get_if<SteadyNoise>(&verdict))
        return fmt::format("SteadyNoise {{ peak_dbfs: {}, spread_db: {} }}", float_text(noise->peak_dbfs),
                           float_text(noise->spread_db));
    auto const& sound = std::get<Sound>(verdict);
    return fmt::format("Sound {{ peak_dbfs: {}, spread_db: {} }}", float_text(sound.peak_dbfs),
                       float_text(sound.spread_db));
}

LevelVerdict analyse_level(std::span<float const> samples, std::uint32_t sample_rate) {
    constexpr float kNoLevel = -std::numeric_limits<float>::infinity();
    float const peak = sample_peak(samples);
    if (samples.empty() || peak <= 0.0f)
        return Silence{kNoLevel};
    float const peak_dbfs = 20.0f * std::log10(peak);
    if (peak_dbfs < kSilentBelowDbfs)
        return Silence{peak_dbfs};

    auto levels = window_levels(samples, sample_rate);
    if (levels.size() < kFewestWindows)
        return Sound{peak_dbfs, std::numeric_limits<float>::infinity()};
    std::sort(levels.begin(), levels.end(), [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    auto const last = static_cast<float>(levels.size() - 1);
    float const p90 = levels[static_cast<std::size_t>(std::round(0.9f * last))];
    float const p10 = levels[static_cast<std::size_t>(std::round(0.1f * last))];
    float const spread_db = 20.0f * std::log10(std::fmax(p90, 1e-7f) / std::fmax(p10, 1e-7f));
    if (spread_db < kSteadyBelowDb)
        return SteadyNoise{peak_dbfs, spread_db};
    return Sound{peak_dbfs, spread_db};
}

core::Result<MonoAudio> read_clip_mono(std::filesystem::path const& path) {
    auto audio = TRY(platform::read_wav_file(path));
    auto samples = platform::wav_samples_as_float(audio);
    std::size_t const channels = audio.channels;
    if (channels == 1)
        return MonoAudio{std::move(samples), audio.sample_rate};
    std::vector<float> mono((samples.size() + channels - 1) / channels);
    for (std::size_t frame = 0; frame < mono.size(); ++frame) {
        auto const first = frame * channels;
        auto const count = std::min(channels, samples.size() - first);
        float sum = 0.0f;
        for (std::size_t index = 0; index < count; ++index)
            sum += samples[first + index];
        mono[frame] = sum / static_cast<float>(count);
    }
    return MonoAudio{std::move(mono), audio.sample_rate};
}

VoiceStatus gate_clip(std::filesystem::path const& clip) {
    auto audio = read_clip_mono(clip);
    if (!audio)
        return {}; // unreadable: let the speech program judge it
    auto const verdict = analyse_level(audio->samples, audio->sample_rate);
    if (auto const* silence = std::get_if<Silence>(&verdict)) {
        core::log_info(kTarget, "the recording is silent; not transcribed",
                       {{"peak_dbfs", float_text(silence->peak_dbfs)}});
        return voice_fail(VoiceError::of(VoiceReason::Silence));
    }
    if (auto const* noise = std::get_if<SteadyNoise>(&verdict)) {
        core::log_info(kTarget, "the recording holds only steady noise; not transcribed",
                       {{"peak_dbfs", float_text(noise->peak_dbfs)}, {"level", level_verdict_text(verdict)}});
        return voice_fail(VoiceError::of(VoiceReason::NothingHeard));
    }
    return {};
}

} // namespace quelvarn::voice
