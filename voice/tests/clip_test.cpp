/*
 * Tests writing recorded float samples as a WAV clip and clearing clips left by a previous run.
 * Each test makes a temporary data folder, calls write_clip_wav or remove_leftover_clip on it, and
 * inspects the bytes written, whether the file exists, or the log records. Together they pin the
 * exact header, the sample conversion, the file's lifetime tied to the ClipFile object, the error
 * texts, and the log levels.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include <core/log.h>
#include <platform/wav_file.h>
#include <test_support/temp_dir.h>
#include <voice/clip.h>

namespace quelvarn::voice {
namespace {

TEST(ClipWav, FourThousandSamplesMakeAnExact8044ByteFile) {
    test::TempDir data;
    std::vector<float> samples(4000, 0.25f);
    auto clip = write_clip_wav(samples, data.path());
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->path(), data.path() / "voice" / "clip.wav");
    auto const bytes = test::read_text_file(clip->path());
    // 8044 is 44 header bytes plus 2 bytes for each of the 4000 samples, so each sample is stored
    // as a 16-bit value.
    ASSERT_EQ(bytes.size(), 8044u);
    // The explicit length of 44 keeps the embedded zero bytes; without it the string would end at
    // the first one.
    std::string const header("RIFF\x64\x1f\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
                             "\x00\x7d\x00\x00\x02\x00\x10\x00"
                             "data\x40\x1f\x00\x00",
                             44);
    EXPECT_EQ(bytes.substr(0, 44), header);
}

TEST(ClipWav, SamplesAreClampedAndTruncated) {
    struct Case {
        float sample;
        std::int16_t stored;
    };
    // The expected values follow one conversion: scale by 32767 and truncate toward zero. So 0.5
    // gives 16383, not 16384; values beyond ±1 and infinities clamp to ±32767, never -32768; and
    // NaN becomes 0.
    Case const cases[] = {
        {1.5f, 32767},   {-1.5f, -32767}, {0.5f, 16383}, {std::nanf(""), 0},
        {-0.5f, -16383}, {1.0f, 32767},   {0.0f, 0},     {-std::numeric_limits<float>::infinity(), -32767},
    };
    std::vector<float> samples;
    for (auto const& c : cases)
        samples.push_back(c.sample);
    test::TempDir data;
    auto clip = write_clip_wav(samples, data.path());
    ASSERT_TRUE(clip.has_value());
    auto const bytes = test::read_text_file(clip->path());
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    for (std::size_t index = 0; index < samples.size(); ++index) {
        std::int16_t stored;
        // memcpy copies the two stored bytes into an int16 without an aligned-pointer cast;
        // comparing them as a native integer relies on the host sharing the file's little-endian
        // order.
        std::memcpy(&stored, bytes.data() + 44 + 2 * index, 2);
        EXPECT_EQ(stored, cases[index].stored) << cases[index].sample;
    }
    // Reading the file back through the platform reader checks that the header agrees with what
    // that reader parses: 16000 Hz, one channel.
    auto read_back = platform::read_wav_file(clip->path());
    ASSERT_TRUE(read_back.has_value());
    EXPECT_EQ(read_back->sample_rate, 16000u);
    EXPECT_EQ(read_back->channels, 1);
}

TEST(ClipWav, ALongClipIsWrittenWholeAcrossWriteBuffers) {
    // Two and a half write buffers of distinct values, so a lost, doubled or shifted piece shows.
    std::vector<float> samples(330'001);
    // Values run from -32760/32767 to 32760/32767 and repeat every 65521 samples, so they stay
    // inside ±1 and nothing is clamped.
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = static_cast<float>(static_cast<int>(index % 65521) - 32760) / 32767.0f;
    test::TempDir data;
    auto clip = write_clip_wav(samples, data.path());
    ASSERT_TRUE(clip.has_value());
    auto const bytes = test::read_text_file(clip->path());
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    std::uint32_t riff_length;
    std::uint32_t data_length;
    std::memcpy(&riff_length, bytes.data() + 4, 4);
    std::memcpy(&data_length, bytes.data() + 40, 4);
    // For 330001 samples the data length is 660002 and the file is 660046 bytes. The RIFF length
    // counts everything after its own 8 bytes, so it is 660038.
    EXPECT_EQ(riff_length, bytes.size() - 8);
    EXPECT_EQ(data_length, 2 * samples.size());
    std::size_t wrong = 0;
    for (std::size_t index = 0; index < samples.size(); ++index) {
        std::int16_t stored;
        std::memcpy(&stored, bytes.data() + 44 + 2 * index, 2);
        // The expected value repeats the writer's truncating conversion. Counting mismatches
        // instead of asserting each one keeps a single fault from printing hundreds of thousands
        // of lines.
        auto const expected = static_cast<std::int16_t>(static_cast<std::int32_t>(samples[index] * 32767.0f));
        wrong += stored != expected;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(ClipWav, ReleasingTheClipDeletesIt) {
    test::TempDir data;
    std::filesystem::path path;
    {
        auto clip = write_clip_wav(std::vector<float>(10, 0.1f), data.path());
        ASSERT_TRUE(clip.has_value());
        path = clip->path();
        // Moving the ClipFile out of the optional must not delete the file; it is gone only once
        // both objects leave this scope.
        ClipFile moved = std::move(*clip);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ClipWav, FailuresNameThePlaceAndLeaveNoFile) {
    test::TempDir data;
    // A plain file where the voice folder belongs makes creating that folder fail, and the error
    // text begins with the folder's path.
    test::write_text_file(data / "voice", "a file where the folder should be");
    auto clip = write_clip_wav(std::vector<float>(10, 0.1f), data.path());
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().reason, VoiceReason::Audio);
    EXPECT_TRUE(clip.error().text.starts_with("cannot create " + (data / "voice").string() + ": "))
        << clip.error().text;

    test::TempDir other;
    std::filesystem::create_directories(other / "voice" / "clip.wav"); // a folder in the file's place
    clip = write_clip_wav(std::vector<float>(10, 0.1f), other.path());
    ASSERT_FALSE(clip.has_value());
    // Here the folder exists but the clip path cannot be written, so the message says write
    // instead of create.
    EXPECT_TRUE(clip.error().text.starts_with("cannot write " + (other / "voice" / "clip.wav").string() + ": "))
        << clip.error().text;
}

TEST(ClipWav, ALeftoverClipIsRemovedAtStart) {
    test::TempDir data;
    {
        core::LogCapture capture;
        // On a folder with no clip, removal is silent and adds no log record at all.
        remove_leftover_clip(data.path());
        EXPECT_TRUE(capture.records().empty());
    }
    // Any file at the clip path counts as leftover, even four bytes that are not a complete WAV
    // file.
    test::write_text_file(clip_path(data.path()), "RIFF");
    core::LogCapture capture;
    remove_leftover_clip(data.path());
    EXPECT_FALSE(std::filesystem::exists(clip_path(data.path())));
    auto line = capture.find("removed a voice clip left by an earlier run");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, core::LogLevel::Info);
    EXPECT_EQ(line->target, "quelvarn_voice");
}

TEST(ClipWav, ALeftoverClipThatCannotBeRemovedOnlyWarns) {
    test::TempDir data;
    // A directory with something inside cannot be removed, which drives the failure branch. The
    // call still returns and logs a warning carrying the error and the path.
    std::filesystem::create_directories(clip_path(data.path()) / "inside");
    core::LogCapture capture;
    remove_leftover_clip(data.path());
    auto line = capture.find("could not remove a leftover voice clip");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, core::LogLevel::Warn);
    EXPECT_NE(line->field("error"), nullptr);
    EXPECT_EQ(*line->field("path"), clip_path(data.path()).string());
}

} // namespace
} // namespace quelvarn::voice
