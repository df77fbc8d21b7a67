#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <voice/recorder.h>

namespace quelvarn::voice {
namespace {

std::vector<float> ramp(std::size_t count, float step = 0.0001f) {
    std::vector<float> samples(count);
    for (std::size_t index = 0; index < count; ++index)
        samples[index] = static_cast<float>(index % 9973) * step - 0.4f;
    return samples;
}

TEST(ClipFromRecording, MonoAtTheClipRateIsKeptAsCaptured) {
    auto samples = ramp(5000);
    auto clip = clip_from_recording(samples, 16000, 1);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(*clip, samples);
}

TEST(ClipFromRecording, StereoIsTheMeanOfEachPair) {
    std::vector<float> samples;
    for (int frame = 0; frame < 4000; ++frame) {
        samples.push_back(0.25f);
        samples.push_back(static_cast<float>(frame % 2) * 0.5f);
    }
    auto clip = clip_from_recording(samples, 16000, 2);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->size(), 4000u);
    EXPECT_EQ((*clip)[0], 0.125f);
    EXPECT_EQ((*clip)[1], 0.375f);
}

TEST(ClipFromRecording, MixStartsFromNegativeZero) {
    // A frame of two negative zeros stays negative zero (a sum started at +0.0 would not).
    std::vector<float> samples(8000, -0.0f);
    auto clip = clip_from_recording(samples, 16000, 2);
    ASSERT_TRUE(clip.has_value());
    EXPECT_TRUE(std::signbit((*clip)[0]));
}

TEST(ClipFromRecording, At48kHzEveryThirdFrameIsTakenExactly) {
    auto mono = ramp(48000);
    auto clip = clip_from_recording(mono, 48000, 1);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->size(), 16000u);
    for (std::size_t j = 0; j < clip->size(); j += 997)
        EXPECT_EQ((*clip)[j], mono[3 * j]) << j;
}

TEST(ClipFromRecording, At44100HzInterpolatesAndNeverReadsPastTheLastFrame) {
    auto mono = ramp(44100);
    mono.back() = 0.9f;
    auto clip = clip_from_recording(mono, 44100, 1);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->size(), 16000u);
    std::size_t const j = 123;
    double const position = static_cast<double>(j * 44100) / 16000.0;
    auto const i0 = static_cast<std::size_t>(position);
    auto const f = static_cast<float>(position - static_cast<double>(i0));
    EXPECT_EQ((*clip)[j], (1.0f - f) * mono[i0] + mono[i0 + 1] * f);
    // The last output sits between the last two frames: finite, no garbage from beyond the buffer.
    EXPECT_TRUE(std::isfinite(clip->back()));
    EXPECT_LE(std::fabs(clip->back()), 0.9f);
}

TEST(ClipFromRecording, TooLittleAudioIsNothingRecorded) {
    struct Case {
        std::size_t samples;
        std::uint32_t rate;
        std::uint16_t channels;
        bool clip;
    };
    Case const cases[] = {
        {3200, 16000, 1, false},                                                    // 0.2 s
        {3999, 16000, 1, false}, {4000, 16000, 1, true},                            // a quarter second
        {0, 16000, 1, false},    {1, 16000, 2, false},                              // not one whole frame
        {4000, 0, 1, false},     {4000, 16000, 0, false}, {11999, 48000, 1, false}, // 3999 output samples
        {12000, 48000, 1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples at " << c.rate << " Hz, " << c.channels << " ch");
        auto clip = clip_from_recording(std::vector<float>(c.samples, 0.1f), c.rate, c.channels);
        EXPECT_EQ(clip.has_value(), c.clip);
        if (!clip.has_value()) {
            EXPECT_EQ(clip.error().reason, VoiceReason::NothingRecorded);
        }
    }
}

// The mix-down and resampling written out plainly, one buffer per step, to hold the one-pass
// version to the same bits.
std::vector<float> plain_clip(std::vector<float> const& samples, std::uint32_t rate, std::size_t channels) {
    auto const frames = samples.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = -0.0f;
        for (std::size_t channel = 0; channel < channels; ++channel)
            sum += samples[frame * channels + channel];
        mono[frame] = sum / static_cast<float>(channels);
    }
    if (rate == 16000)
        return mono;
    std::vector<float> clip(static_cast<std::uint64_t>(frames) * 16000 / rate);
    for (std::uint64_t j = 0; j < clip.size(); ++j) {
        double const position = static_cast<double>(j * rate) / 16000.0;
        auto const i0 = static_cast<std::size_t>(position);
        auto const i1 = std::min(i0 + 1, frames - 1);
        auto const f = static_cast<float>(position - static_cast<double>(i0));
        clip[j] = (1.0f - f) * mono[i0] + mono[i1] * f;
    }
    return clip;
}

TEST(ClipFromRecording, EveryRateAndChannelCountMatchesThePlainComputationBitForBit) {
    // Odd values on purpose: negative zeros (the sum's start), NaN and infinities next to the frames
    // an exact ratio skips (their weight is 0, yet NaN * 0 is NaN), and values whose sums round.
    auto samples = ramp(3 * 96000 + 5, 0.000123f);
    for (std::size_t index = 0; index < samples.size(); index += 101)
        samples[index] = -0.0f;
    for (std::size_t index = 7; index < samples.size(); index += 997)
        samples[index] = std::nanf("");
    for (std::size_t index = 13; index < samples.size(); index += 1499)
        samples[index] = (index % 2 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
    std::uint32_t const rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
    std::uint16_t const channel_counts[] = {1, 2, 3, 4};
    for (auto rate : rates)
        for (auto channels : channel_counts) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
            auto clip = clip_from_recording(samples, rate, channels);
            ASSERT_TRUE(clip.has_value());
            auto const expected = plain_clip(samples, rate, channels);
            ASSERT_EQ(clip->size(), expected.size());
            // Bit for bit, the sign of zero included; any NaN for a NaN (which of two NaNs an addition
            // passes on is the compiler's choice, and the clip stores every NaN as 0).
            std::size_t differing = 0;
            for (std::size_t j = 0; j < expected.size(); ++j)
                if (!(std::isnan((*clip)[j]) && std::isnan(expected[j])))
                    differing += std::memcmp(&(*clip)[j], &expected[j], sizeof(float)) != 0;
            EXPECT_EQ(differing, 0u);
        }
}

TEST(ClipFromRecording, AnIncompleteLastFrameIsDropped) {
    std::vector<float> samples(8001, 0.5f);
    auto clip = clip_from_recording(samples, 16000, 2);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->size(), 4000u);
}

} // namespace
} // namespace quelvarn::voice
