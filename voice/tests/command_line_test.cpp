/*
 * Tests the voice command-line functions, which return the text to print or a core error.
 * CommandLineRig gives each test a data folder, a fake audio host built from an editable script, a
 * temporary stream for progress lines, and an environment variable naming a fake speech program.
 * install_base puts a model file of catalogue size in place. The tests cover the model listing,
 * download progress, argument checks, refusal of silent audio before the program runs, the device
 * listing, and full recordings whose clips are deleted afterwards.
 */
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <test_support/audio_fixtures.h>
#include <test_support/fake_audio_host.h>
#include <test_support/temp_dir.h>
#include <voice/clip.h>
#include <voice/command_line.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

namespace fs = std::filesystem;

using test::mono_16k;

// Everything written to a temporary stream, as text.
std::string contents(std::FILE* stream) {
    // Flushing pushes buffered output into the file, and rewinding moves back to its start;
    // without both, reading would begin at the end and return nothing.
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream))
        text.push_back(static_cast<char>(c));
    return text;
}

struct CommandLineRig {
    test::TempDir dir;
    test::ScopedEnv program{"QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> progress{std::tmpfile(), std::fclose};
    test::FakeAudioScript script = mono_16k();
    SpeechSettings settings{"auto", std::nullopt};

    // The host is built from a copy of script at each call, so a test must change script before
    // calling line(). settings is read through this on every call, so later changes to it are
    // seen.
    VoiceCommandLine line() {
        return {dir.path(), dir / "speech", std::make_shared<test::FakeAudioHost>(script),
                [this]() -> core::Result<SpeechSettings> { return settings; }, progress.get()};
    }
    // resize_file pads the file with zero bytes up to the catalogue size, which is what makes the
    // model count as installed. The first lines remain as instructions to the fake program.
    void install_base(std::string const& script_text) {
        auto const path = speech_model_path(dir / "speech", "whisper-base-q5_1");
        test::write_text_file(path, script_text);
        fs::resize_file(path, find_speech_model("whisper-base-q5_1")->download_bytes);
    }
};

TEST(VoiceCommandLine, ModelsListTheCatalogue) {
    test::TempDir dir;
    // Each size is the model's download bytes, and base is named the default even with nothing
    // installed.
    EXPECT_EQ(speech_models_text(dir.path()),
              "whisper-tiny-q5_1      32152673 bytes  ~250 MB while running  MIT  not installed\n"
              "whisper-base-q5_1      59707625 bytes  ~300 MB while running  MIT  not installed\n"
              "whisper-small-q5_1    190085487 bytes  ~450 MB while running  MIT  not installed\n"
              "default: whisper-base-q5_1\n");
}

TEST(VoiceCommandLine, DownloadProgressOnePerTenPerCent) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out{std::tmpfile(), std::fclose};
    DownloadProgressPrinter printer(out.get());
    // After 0, the calls with 5 and 9 print nothing, being under ten points past the last printed
    // value. The calls with 10, 35 and 99 print, and 100 prints although it is only one point past
    // 99.
    for (auto received : {0, 5, 9, 10, 35, 99, 100})
        printer(received, 100);
    DownloadProgressPrinter unknown_total(out.get());
    // With a total of zero, a fresh printer prints 0% once and the next call prints nothing.
    unknown_total(10, 0);
    unknown_total(20, 0);
    EXPECT_EQ(contents(out.get()), "  0%\n  10%\n  35%\n  99%\n  100%\n  0%\n");
}

TEST(VoiceCommandLine, WrongUseAndMissingModel) {
    CommandLineRig rig;
    struct Case {
        std::string_view seconds;
        std::optional<std::string_view> language;
        core::CoreError expected;
    };
    // The seconds must parse as a count from 1 to 60. "fr" fails before the missing model does, so
    // the language is checked ahead of the model.
    Case const cases[] = {
        {"0", std::nullopt, core::CoreError::invalid_input("record takes 1 to 60 seconds")},
        {"61", std::nullopt, core::CoreError::invalid_input("record takes 1 to 60 seconds")},
        {"x", std::nullopt, core::CoreError::invalid_input("record takes 1 to 60 seconds")},
        {"-1", std::nullopt, core::CoreError::invalid_input("record takes 1 to 60 seconds")},
        {"5", "fr", core::CoreError::invalid_input("unknown language fr: auto, en, de, ru or uk")},
        {"5", "en", core::CoreError::not_found("speech model whisper-base-q5_1 is not installed")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seconds);
        auto outcome = record_text(rig.line(), c.seconds, c.language);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.expected);
    }
    // Unlike record, transcribing a file accepts "fr" and fails only on the missing model; the
    // next test shows it then runs as auto.
    auto transcribed = transcribe_file_text(rig.line(), rig.dir / "x.wav", "fr");
    EXPECT_EQ(transcribed.error(), core::CoreError::not_found("speech model whisper-base-q5_1 is not installed"));
    auto downloaded = download_speech_model_text(rig.line(), "whisper-huge");
    EXPECT_EQ(downloaded.error(), core::CoreError::not_found("speech model whisper-huge"));
}

TEST(VoiceCommandLine, TranscribeRefusesSilenceBeforeTheProgramRuns) {
    CommandLineRig rig;
    auto const log = rig.dir / "args.log";
    rig.install_base("answer\nlog " + log.string() + "\n");
    auto const wav = rig.dir / "zeros.wav";
    // The WAV's sample data is 32000 zero bytes, so the call must fail as silence. The argument
    // log is never created, which proves the program never started.
    test::write_text_file(wav, test::wav_bytes(1, 16, 1, 16000, std::string(32000, '\0')));
    auto outcome = transcribe_file_text(rig.line(), wav, "fr");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::ErrorKind::Runtime);
    EXPECT_TRUE(outcome.error().text.starts_with("silence: the microphone delivered no sound."));
    EXPECT_FALSE(fs::exists(log));

    // The same path is overwritten with tone bursts, so the second call reaches the fake program,
    // whose argument log shows the language passed as auto.
    auto const clip = write_clip_wav_at(test::tone_bursts(1.0, 16000), wav);
    ASSERT_TRUE(clip.has_value());
    outcome = transcribe_file_text(rig.line(), wav, "fr");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_TRUE(outcome->starts_with("Hello there. How are you?\n\nmodel whisper-base-q5_1 · language auto · "));
    EXPECT_TRUE(test::read_text_file(log).find("--language\nauto\n") != std::string::npos);
}

TEST(VoiceCommandLine, DevicesWithoutAnyInputFailWithTheListing) {
    test::FakeAudioScript no_device;
    no_device.has_device = false;
    test::FakeAudioHost none(no_device);
    auto outcome = input_devices_text(none);
    ASSERT_FALSE(outcome.has_value());
    // With no device, the error carries the whole listing followed by the reason, so the host line
    // and the Linux note still reach the user.
    EXPECT_EQ(outcome.error(),
              core::CoreError::unsupported("host       Fake\ndefault    none — no default input device\n"
                                           "note       on Linux only the default input device is listed\n"
                                           "no microphone is available"));
    test::FakeAudioHost one;
    EXPECT_EQ(input_devices_text(one).value_or(""),
              "host       Fake\ndefault    Fake Microphone — 2 channel(s), 48000 Hz, F32\ninput      Fake Microphone\n"
              "note       on Linux only the default input device is listed\n");
}

TEST(VoiceCommandLine, RecordPrintsTheLevelAndTheTextAndDeletesItsClip) {
    CommandLineRig rig;
    rig.install_base("answer\n");
    // Two seconds of samples are queued for a one-second recording, and the output reports 1.0 s
    // recorded.
    rig.script.paced_samples = test::float_bytes(test::tone_bursts(2.0, 16000));
    auto outcome = record_text(rig.line(), "1", "de");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    EXPECT_TRUE(outcome->starts_with("device     Fake Microphone — 1 channel(s), 16000 Hz, F32\nrecorded   1.0 s\n"))
        << *outcome;
    EXPECT_NE(outcome->find(" dBFS — sound\ntext       Hello there. How are you?\n\nmodel whisper-base-q5_1 · "
                            "language de · "),
              std::string::npos)
        << *outcome;
    // Level lines go to the progress stream, not into the returned text.
    EXPECT_TRUE(contents(rig.progress.get()).starts_with("level "));
    // The recording's clip was written under the data folder's voice directory and deleted after
    // transcription, leaving that directory empty.
    EXPECT_TRUE(fs::is_empty(rig.dir / "voice"));
}

TEST(VoiceCommandLine, RecordOfSilenceFailsWithItsLines) {
    CommandLineRig rig;
    rig.install_base("answer\n");
    rig.script.paced_samples = test::float_bytes(std::vector<float>(16000, 0.0f));
    auto outcome = record_text(rig.line(), "1", std::nullopt);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, core::ErrorKind::Runtime);
    EXPECT_TRUE(outcome.error().text.starts_with("device     Fake Microphone"));
    // The error text repeats the device and level lines before the silence message, so it reads
    // the same as a success up to that point.
    EXPECT_NE(outcome.error().text.find("dBFS — silence\nsilence: the microphone delivered no sound."),
              std::string::npos)
        << outcome.error().text;
    // Silent input yields exactly this single progress line.
    EXPECT_EQ(contents(rig.progress.get()), "level silent (below -50 dBFS)\n");
    EXPECT_TRUE(fs::is_empty(rig.dir / "voice"));
}

} // namespace
} // namespace quelvarn::voice
