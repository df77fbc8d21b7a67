#include <voice/level_gate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include <core/log.h>
#include <platform/wav_file.h>

#include "log_targets.h"

namespace quelvarn::voice {

namespace {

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

constexpr std::size_t kLanes = 8;

// The level analysis over samples that arrive in pieces: the peak, and the RMS of each full window
// of `width` samples (the sum in sample order from -0.0). A window is measured only when it is
// full, which is the rule "at least w0 samples remain" for any width of at least one sample.
class LevelAnalyser {
public:
    explicit LevelAnalyser(std::uint32_t sample_rate)
        : m_width(std::max<std::size_t>(static_cast<std::size_t>(static_cast<float>(sample_rate) * 0.03f), 1)) {}

    void feed(std::span<float const> samples) {
        m_count += samples.size();
        m_peak = std::max(m_peak, peak_of(samples));
        std::size_t at = 0;
        while (m_filled > 0 && at < samples.size())
            add(samples[at++]);
        // Eight windows summed side by side: eight independent chains instead of one.
        while (samples.size() - at >= kLanes * m_width) {
            float sums[kLanes];
            std::fill(std::begin(sums), std::end(sums), -0.0f);
            float const* first = samples.data() + at;
            for (std::size_t index = 0; index < m_width; ++index)
                for (std::size_t lane = 0; lane < kLanes; ++lane) {
                    float const sample = first[lane * m_width + index];
                    sums[lane] += sample * sample;
                }
            for (float sum : sums)
                m_levels.push_back(std::sqrt(sum / static_cast<float>(m_width)));
            at += kLanes * m_width;
        }
        while (at < samples.size())
            add(samples[at++]);
    }

    LevelVerdict finish() {
        constexpr float kNoLevel = -std::numeric_limits<float>::infinity();
        if (m_count == 0 || m_peak <= 0.0f)
            return Silence{kNoLevel};
        float const peak_dbfs = 20.0f * std::log10(m_peak);
        if (peak_dbfs < kSilentBelowDbfs)
            return Silence{peak_dbfs};
        if (m_levels.size() < kFewestWindows)
            return Sound{peak_dbfs, std::numeric_limits<float>::infinity()};
        std::sort(m_levels.begin(), m_levels.end(),
                  [](float a, float b) { return total_order_key(a) < total_order_key(b); });
        auto const last = static_cast<float>(m_levels.size() - 1);
        float const p90 = m_levels[static_cast<std::size_t>(std::round(0.9f * last))];
        float const p10 = m_levels[static_cast<std::size_t>(std::round(0.1f * last))];
        float const spread_db = 20.0f * std::log10(std::fmax(p90, 1e-7f) / std::fmax(p10, 1e-7f));
        if (spread_db < kSteadyBelowDb)
            return SteadyNoise{peak_dbfs, spread_db};
        return Sound{peak_dbfs, spread_db};
    }

private:
    void add(float sample) {
        m_sum += sample * sample;
        if (++m_filled == m_width) {
            m_levels.push_back(std::sqrt(m_sum / static_cast<float>(m_width)));
            m_sum = -0.0f;
            m_filled = 0;
        }
    }

    // The largest absolute value, a NaN never winning; eight running maxima side by side (the
    // maximum does not depend on the order).
    static float peak_of(std::span<float const> samples) {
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

    std::size_t m_width;
    std::size_t m_count = 0;
    float m_peak = 0.0f;
    float m_sum = -0.0f;
    std::size_t m_filled = 0;
    std::vector<float> m_levels;
};

// Reads the clip in pieces and hands each piece, mixed to mono, to `use(sample rate, piece)`;
// returns the sample rate.
// A frame is the average of its samples; a short last frame is averaged over the samples it has.
template <typename Use> core::Result<std::uint32_t> read_mono(std::filesystem::path const& path, Use use) {
    auto reader = TRY(platform::WavFileReader::open(path));
    std::size_t const channels = reader.format().channels;
    std::vector<float> interleaved(channels * 16384);
    std::vector<float> mono;
    for (;;) {
        auto const got = TRY(reader.read_floats(interleaved));
        if (got == 0)
            break;
        if (channels == 1) {
            use(reader.format().sample_rate, std::span<float const>(interleaved.data(), got));
            continue;
        }
        mono.resize((got + channels - 1) / channels);
        for (std::size_t frame = 0; frame < mono.size(); ++frame) {
            auto const first = frame * channels;
            auto const count = std::min(channels, got - first);
            float sum = 0.0f;
            for (std::size_t index = 0; index < count; ++index)
                sum += interleaved[first + index];
            mono[frame] = sum / static_cast<float>(count);
        }
        use(reader.format().sample_rate, std::span<float const>(mono));
    }
    return reader.format().sample_rate;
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
    LevelAnalyser analyser(sample_rate);
    analyser.feed(samples);
    return analyser.finish();
}

core::Result<MonoAudio> read_clip_mono(std::filesystem::path const& path) {
    MonoAudio audio;
    audio.sample_rate = TRY(read_mono(path, [&](std::uint32_t, std::span<float const> piece) {
        audio.samples.insert(audio.samples.end(), piece.begin(), piece.end());
    }));
    return audio;
}

core::Result<LevelVerdict> analyse_clip(std::filesystem::path const& clip) {
    // Read in pieces: the analysis keeps one value per 30 ms, never the whole clip.
    std::optional<LevelAnalyser> analyser;
    auto const rate = TRY(read_mono(clip, [&](std::uint32_t sample_rate, std::span<float const> piece) {
        if (!analyser)
            analyser.emplace(sample_rate);
        analyser->feed(piece);
    }));
    if (!analyser)
        analyser.emplace(rate);
    return analyser->finish();
}

VoiceOutcome gate_clip(std::filesystem::path const& clip) {
    auto const analysed = analyse_clip(clip);
    if (!analysed)
        return {}; // unreadable: let the speech program judge it
    auto const& verdict = *analysed;
    if (auto const* silence = std::get_if<Silence>(&verdict)) {
        core::log_info(kTranscribeLog, "the recording is silent; not transcribed",
                       {{"peak_dbfs", float_text(silence->peak_dbfs)}});
        return voice_fail(VoiceError::of(VoiceReason::Silence));
    }
    if (auto const* noise = std::get_if<SteadyNoise>(&verdict)) {
        core::log_info(kTranscribeLog, "the recording holds only steady noise; not transcribed",
                       {{"peak_dbfs", float_text(noise->peak_dbfs)}, {"level", level_verdict_text(verdict)}});
        return voice_fail(VoiceError::of(VoiceReason::NothingHeard));
    }
    return {};
}

} // namespace quelvarn::voice
