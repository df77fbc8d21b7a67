// The command line's `voice record` in the test build, whose microphone plays a WAV file
// (QUELVARN_TEST_AUDIO_WAV), with the scripted speech program.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <test_support/audio_fixtures.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn {
namespace {

namespace fs = std::filesystem;

std::string quoted(std::string const& text) {
    return "'" + text + "'";
}

TEST(VoiceCommandLine, RecordTwoSecondsFromTheRecordedInput) {
    test::TempDir dir;
    std::vector<std::int16_t> samples;
    for (float sample : test::tone_bursts(3.0, 48000))
        samples.push_back(static_cast<std::int16_t>(sample * 32767.0f));
    auto const wav = dir / "bursts.wav";
    test::write_text_file(wav, test::wav_bytes(1, 16, 1, 48000, test::pcm16_bytes(samples)));
    auto const data = dir / "data";
    auto const model = data / "speech" / "whisper-base-q5_1.bin";
    test::write_text_file(model, "answer\n");
    fs::resize_file(model, 59707625);

    test::ScopedEnv home("HOME", dir.path().c_str());
    test::ScopedEnv quiet("QUELVARN_LOG", "off");
    test::ScopedEnv recorded("QUELVARN_TEST_AUDIO_WAV", wav.c_str());
    test::ScopedEnv program("QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI);
    test::ScopedEnv server("QUELVARN_LLAMA_SERVER", "/bin/false");
    auto const out = dir / "out", err = dir / "err";
    auto const command = fmt::format("{} --data-dir {} voice record 2 >{} 2>{}", quoted(QUELVARN_DESKTOP_APP),
                                     quoted(data.string()), quoted(out.string()), quoted(err.string()));
    int const status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << test::read_text_file(err);

    auto const printed = test::read_text_file(out);
    EXPECT_TRUE(printed.starts_with("device     recorded input (bursts.wav) — 1 channel(s), 48000 Hz, I16\n"))
        << printed;
    // The clip keeps at most the two seconds asked for. How much of them the recorded input had played
    // by the stop depends on how soon a busy machine ran its player, so only "some" is certain.
    auto const line = printed.find("\nrecorded   ");
    ASSERT_NE(line, std::string::npos) << printed;
    auto const seconds = std::strtod(printed.c_str() + line + 12, nullptr);
    EXPECT_GT(seconds, 0.0) << printed;
    EXPECT_LE(seconds, 2.0) << printed;
    EXPECT_NE(printed.find(" dBFS — sound\ntext       Hello there. How are you?\n\nmodel whisper-base-q5_1 · "
                           "language auto · "),
              std::string::npos)
        << printed;
    auto const levels = test::read_text_file(err);
    EXPECT_TRUE(levels.starts_with("level ")) << levels;
    EXPECT_TRUE(fs::is_empty(data / "voice"));
}

} // namespace
} // namespace quelvarn
