#include <cmath>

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

TEST(ClipFromRecording, AnIncompleteLastFrameIsDropped) {
    std::vector<float> samples(8001, 0.5f);
    auto clip = clip_from_recording(samples, 16000, 2);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->size(), 4000u);
}

} // namespace
} // namespace quelvarn::voice
