/*
 * Tests the audio hosts: the recorded host, which serves a WAV file as an input device paced by
 * the clock and then silence; the PortAudio host, whose library loads only on first use; which
 * host is the default in each build; and the sample format names and sizes.
 */
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <platform/recorded_audio_host.h>
#include <test_support/audio_fixtures.h>
#include <test_support/eventually.h>
#include <test_support/temp_dir.h>

namespace quelvarn::platform {
namespace {

using namespace std::chrono_literals;

TEST(RecordedInput, PlaysTheFileInItsOwnFormatThenSilence) {
    test::TempDir root;
    // 1600 mono 16-bit samples at 16000 Hz are 100 ms and 3200 bytes; the values are index + 1, so
    // none is zero and the file can be told apart from silence.
    std::vector<std::int16_t> samples(1600);
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = static_cast<std::int16_t>(index + 1);
    // A PCM (format 1), 16-bit, mono, 16000 Hz file.
    test::write_text_file(root / "speech.wav", test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes(samples)));

    auto host = recorded_audio_host(root / "speech.wav");
    auto device = host->default_input();
    ASSERT_TRUE(device.has_value() && *device);
    EXPECT_EQ(*(*device)->name(), "recorded input (speech.wav)");
    auto config = (*device)->default_config();
    ASSERT_TRUE(config.has_value());
    // The default config follows the file: 1 channel, 16000 Hz, I16.
    EXPECT_EQ(*config, (StreamConfig{1, 16000, SampleFormat::I16}));

    // The block callback runs on the stream's thread, so the buffer is shared under a mutex.
    std::mutex mutex;
    std::string received;
    auto stream =
        (*device)->build_stream(*config,
                                [&](std::span<std::byte const> block) {
                                    std::lock_guard lock(mutex);
                                    received.append(reinterpret_cast<char const*>(block.data()), block.size());
                                },
                                {});
    ASSERT_TRUE(stream.has_value());
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->start().has_value());
    // 1600 samples are 100 ms: the file plays, then silence follows.
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(mutex);
            // More than 3200 bytes means the file has ended and silence has begun.
            return received.size() > samples.size() * 2;
        },
        test::kPatience));
    (*stream)->close();
    auto const took = std::chrono::steady_clock::now() - started;
    std::lock_guard lock(mutex);
    ASSERT_GT(received.size(), samples.size() * 2);
    // The first 3200 bytes must be the file exactly, and everything after them zero bytes.
    EXPECT_EQ(received.substr(0, samples.size() * 2), test::pcm16_bytes(samples));
    EXPECT_EQ(received.substr(samples.size() * 2), std::string(received.size() - samples.size() * 2, '\0'));
    // Paced by the clock: playing hands over no more audio than the time it played, not the whole file at once.
    EXPECT_LE(received.size(),
              static_cast<std::size_t>(32 * std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 640));
}

TEST(RecordedInput, AMissingFileFailsWhenTheDeviceIsAskedFor) {
    // Making the host does not touch the file; the failure shows up only when the input device is
    // asked for.
    auto host = recorded_audio_host("/nonexistent/speech.wav");
    EXPECT_FALSE(host->default_input().has_value());
}

TEST(PortAudioHost, TheLibraryIsLoadedOnlyWhenAskedFor) {
    auto loaded = [] {
        // /proc/self/maps lists every file mapped into this process, so a mapped libportaudio
        // means the library is loaded.
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("libportaudio") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_FALSE(loaded()) << "linking the audio layer must not load PortAudio";
    auto host = portaudio_host();
    EXPECT_EQ(host->name(), "ALSA");
    EXPECT_FALSE(loaded());
    (void)host->default_input();
    EXPECT_TRUE(loaded());
}

TEST(DefaultAudioHost, IsTheSystemsHostInThisBuild) {
    // The environment names a missing file, so the test checks only the host's name, which the
    // build flag decides.
    test::ScopedEnv wav("QUELVARN_TEST_AUDIO_WAV", "/nonexistent/speech.wav");
#ifdef QUELVARN_TEST_AUDIO
    EXPECT_EQ(default_audio_host()->name(), "recorded input");
#else
    EXPECT_EQ(default_audio_host()->name(), "ALSA");
#endif
}

TEST(SampleFormats, NamesAndSizes) {
    EXPECT_EQ(sample_format_name(SampleFormat::F64), "F64");
    EXPECT_EQ(sample_format_name(SampleFormat::U16), "U16");
    EXPECT_EQ(sample_format_bytes(SampleFormat::I24), 3u);
    EXPECT_EQ(sample_format_bytes(SampleFormat::F32), 4u);
}

} // namespace
} // namespace quelvarn::platform
