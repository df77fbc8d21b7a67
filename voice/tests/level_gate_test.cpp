/*
 * Checks the level analysis that decides whether a recording is worth transcribing. analyse_level
 * cuts samples into 30 ms windows and returns Silence, Sound or SteadyNoise, with a peak in dBFS
 * and a spread in dB between loud and quiet windows, which level_verdict_text renders. gate_clip
 * refuses Silence and SteadyNoise clips with a log line and lets unreadable clips through.
 * analyse_clip reads a WAV in pieces and must agree with analyse_level over all of
 * read_clip_mono's samples, whose decoding of each WAV layout is checked last.
 */
#include <cmath>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/audio_fixtures.h>
#include <test_support/temp_dir.h>
#include <voice/clip.h>
#include <voice/level_gate.h>

namespace quelvarn::voice {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Alternates +amplitude and -amplitude, so every sample and every window has the same magnitude: a
// steady level with a spread of 0 dB.
std::vector<float> square_wave(float amplitude, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t index = 0; index < count; ++index)
        samples[index] = index % 2 ? -amplitude : amplitude;
    return samples;
}

// Windows of 480 samples at a constant level each, in the given order.
std::vector<float> windows_at(std::vector<float> const& levels) {
    std::vector<float> samples;
    for (float level : levels)
        for (int index = 0; index < 480; ++index)
            samples.push_back(index % 2 ? -level : level);
    return samples;
}

TEST(LevelAnalysis, Verdicts) {
    std::vector<float> pauses;
    for (int index = 0; index < 20; ++index)
        pauses.push_back(index % 2 ? 0.001f : 0.3f);
    auto quiet = square_wave(0.003f, 16000);
    // Scaled so the bursts peak at 0.0032, about -49.9 dBFS, just above the 0.003 square wave's
    // -50.46 that is judged Silence; the two cases bracket the silence threshold.
    auto just_loud_enough = test::tone_bursts(1.0, 16000);
    for (auto& sample : just_loud_enough)
        sample *= 0.0032f / 0.5f;

    struct Case {
        std::string_view what;
        std::vector<float> samples;
        std::string_view verdict;
    };
    Case const cases[] = {
        {"nothing", {}, "Silence { peak_dbfs: -inf }"},
        {"zeros", std::vector<float>(16000, 0.0f), "Silence { peak_dbfs: -inf }"},
        {"a peak of 0.003", quiet, "Silence { peak_dbfs: -50.457573 }"},
        {"0.2 s of loud sound: six windows", test::tone_bursts(0.2, 16000),
         "Sound { peak_dbfs: -6.0206003, spread_db: inf }"},
        {"a steady square wave", square_wave(0.1f, 32000), "SteadyNoise { peak_dbfs: -20.0, spread_db: 0.0 }"},
        {"speech with pauses", windows_at(pauses), "Sound { peak_dbfs: -10.457574, spread_db: 49.542423 }"},
        {"NaN samples never win the peak",
         {std::nanf(""), 0.5f, std::nanf("")},
         "Sound { peak_dbfs: -6.0206003, spread_db: inf }"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(level_verdict_text(analyse_level(c.samples, 16000)), c.verdict);
    }
    auto measured = analyse_level(just_loud_enough, 16000);
    EXPECT_FALSE(std::holds_alternative<Silence>(measured)) << level_verdict_text(measured);
}

TEST(LevelAnalysis, PercentilesOver33FullWindows) {
    // 16000 samples: 33 windows of 480 (the 34th would have 160 and is skipped); p90 is the window at
    // sorted index 29, p10 the one at index 3.
    std::vector<float> levels;
    for (int index = 0; index < 33; ++index)
        levels.push_back(0.001f * static_cast<float>(index + 1));
    auto samples = windows_at(levels);
    samples.resize(16000, 0.9f); // the short tail is loud but never measured
    auto verdict = analyse_level(samples, 16000);
    ASSERT_TRUE(std::holds_alternative<Sound>(verdict)) << level_verdict_text(verdict);
    // Levels 0.001 to 0.033 sorted: index 29 holds 0.030 and index 3 holds 0.004, so the spread is
    // 20 * log10(7.5), about 17.5 dB.
    EXPECT_FLOAT_EQ(std::get<Sound>(verdict).spread_db, 20.0f * std::log10(0.030f / 0.004f));
}

TEST(LevelAnalysis, OtherRatesUseThirtyMillisecondWindows) {
    // At 8000 Hz a window is 240 samples: 7 windows are too few, 8 are enough.
    EXPECT_EQ(std::get<Sound>(analyse_level(square_wave(0.5f, 7 * 240), 8000)).spread_db, kInf);
    // Eight windows of a constant square wave give a spread of 0 dB, hence SteadyNoise rather than
    // Sound.
    EXPECT_TRUE(std::holds_alternative<SteadyNoise>(analyse_level(square_wave(0.5f, 8 * 240), 8000)));
    // A rate below 34 Hz gives windows of one sample.
    EXPECT_TRUE(std::holds_alternative<SteadyNoise>(analyse_level(square_wave(0.5f, 8), 10)));
}

// Zeros are refused as VoiceReason::Silence and the steady 0.1 square wave as
// VoiceReason::NothingHeard, each with its own log message; two seconds of tone bursts pass.
TEST(LevelGate, RefusesSilenceAndSteadyNoiseWithALogLine) {
    test::TempDir data;
    {
        auto clip = write_clip_wav(std::vector<float>(16000, 0.0f), data.path());
        ASSERT_TRUE(clip.has_value());
        core::LogCapture capture;
        auto gated = gate_clip(clip->path());
        ASSERT_FALSE(gated.has_value());
        EXPECT_EQ(gated.error().reason, VoiceReason::Silence);
        auto line = capture.find("the recording is silent; not transcribed");
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->target, "quelvarn_voice::transcribe");
        EXPECT_EQ(*line->field("peak_dbfs"), "-inf");
    }
    {
        auto clip = write_clip_wav(square_wave(0.1f, 32000), data.path());
        ASSERT_TRUE(clip.has_value());
        core::LogCapture capture;
        auto gated = gate_clip(clip->path());
        ASSERT_FALSE(gated.has_value());
        EXPECT_EQ(gated.error().reason, VoiceReason::NothingHeard);
        auto line = capture.find("the recording holds only steady noise; not transcribed");
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(line->field("level")->starts_with("SteadyNoise { peak_dbfs: -20.0"));
    }
    {
        auto clip = write_clip_wav(test::tone_bursts(2.0, 16000), data.path());
        ASSERT_TRUE(clip.has_value());
        EXPECT_TRUE(gate_clip(clip->path()).has_value());
    }
}

TEST(LevelGate, ReadingInPiecesGivesTheSameVerdict) {
    // Pieces of the reader do not fall on window edges; stereo frames are mixed on the way.
    test::TempDir data;
    std::vector<float> speech = test::tone_bursts(3.7, 16000);
    // Every seventh sample is scaled by 0.3 so the level varies inside each window.
    for (std::size_t index = 0; index < speech.size(); index += 7)
        speech[index] *= 0.3f;
    auto clip = write_clip_wav(speech, data.path());
    ASSERT_TRUE(clip.has_value());
    auto mono = read_clip_mono(clip->path());
    ASSERT_TRUE(mono.has_value());
    auto whole = level_verdict_text(analyse_level(mono->samples, 16000));
    auto pieces = analyse_clip(clip->path());
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(level_verdict_text(*pieces), whole);
    EXPECT_TRUE(whole.starts_with("Sound")) << whole;

    std::vector<std::int16_t> stereo;
    // 40001 interleaved values in two channels: 20000 full frames and one short frame, which
    // read_clip_mono keeps as a 20001st sample.
    for (std::size_t index = 0; index < 40001; ++index)
        stereo.push_back(static_cast<std::int16_t>((index * 7919) % 20000 - 10000));
    test::write_text_file(data / "stereo.wav", test::wav_bytes(1, 16, 2, 22050, test::pcm16_bytes(stereo)));
    auto stereo_mono = read_clip_mono(data / "stereo.wav");
    ASSERT_TRUE(stereo_mono.has_value());
    EXPECT_EQ(stereo_mono->samples.size(), 20001u);
    auto stereo_pieces = analyse_clip(data / "stereo.wav");
    ASSERT_TRUE(stereo_pieces.has_value());
    EXPECT_EQ(level_verdict_text(*stereo_pieces), level_verdict_text(analyse_level(stereo_mono->samples, 22050)));
}

// A truncated header and a missing file both leave gate_clip with a value: a clip it cannot
// measure is passed on rather than refused.
TEST(LevelGate, AnUnreadableClipPassesUnmeasured) {
    test::TempDir data;
    test::write_text_file(data / "short.wav", "RIFF\x04\0\0\0WA");
    EXPECT_TRUE(gate_clip(data / "short.wav").has_value());
    EXPECT_TRUE(gate_clip(data / "missing.wav").has_value());
}

TEST(LevelGate, ReadsEveryWavLayoutAsMono) {
    test::TempDir data;
    struct Case {
        std::string_view what;
        std::string bytes;
        std::vector<float> mono;
    };
    std::string const u8_stereo_odd("\x00\xff\xc0", 3); // one frame (0x00, 0xff) and a short one (0xc0)
    // One stereo frame of +2^30 and -2^30, whose channels cancel to a single mono 0.0.
    std::int32_t const i32[] = {1 << 30, -(1 << 30)};
    float const f32[] = {0.25f, -0.75f};
    double const f64[] = {0.5, 0.125};
    Case const cases[] = {
        {"8-bit stereo, short last frame averaged over what it has",
         test::wav_bytes(1, 8, 2, 8000, u8_stereo_odd),
         {(-1.0f + 127.0f / 128.0f) / 2.0f, 0.5f}},
        {"16-bit", test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes({16384, -32768})), {0.5f, -1.0f}},
        {"24-bit", test::wav_bytes(1, 24, 1, 16000, std::string("\x00\x00\x40\x00\x00\xc0", 6)), {0.5f, -0.5f}},
        {"32-bit stereo", test::wav_bytes(1, 32, 2, 16000, std::string(reinterpret_cast<char const*>(i32), 8)), {0.0f}},
        {"float",
         test::wav_bytes(3, 32, 1, 16000, std::string(reinterpret_cast<char const*>(f32), 8)),
         {0.25f, -0.75f}},
        {"double, extensible",
         test::wav_bytes(0xFFFE, 64, 1, 16000, std::string(reinterpret_cast<char const*>(f64), 16), 3),
         {0.5f, 0.125f}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_text_file(data / "clip.wav", c.bytes);
        auto mono = read_clip_mono(data / "clip.wav");
        ASSERT_TRUE(mono.has_value()) << mono.error().text;
        EXPECT_EQ(mono->samples, c.mono);
    }
}

} // namespace
} // namespace quelvarn::voice
