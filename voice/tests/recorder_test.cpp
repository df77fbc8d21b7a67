/*
 * Exercises Recorder over a scripted FakeAudioHost. Each test builds a Rig, calls start_recording
 * to open a stream, pushes blocks or errors through the host, then stops or cancels and checks the
 * clip, the level reads, the log lines or the errors. Together the tests pin down the down-mix and
 * down-sampling of 48 kHz stereo, integer scaling, the shortest and longest clip kept, the
 * one-recording and one-download rules, and how audio-library failure texts become VoiceError
 * reasons.
 */
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/audio_fixtures.h>
#include <test_support/eventually.h>
#include <test_support/fake_audio_host.h>
#include <voice/recorder.h>

namespace quelvarn::voice {
namespace {

using platform::SampleFormat;
using test::FakeAudioHost;
using test::FakeAudioScript;

// host is declared before recorder, so it is built first and the recorder receives a live pointer;
// the test keeps its own handle to push blocks and query the stream.
struct Rig {
    explicit Rig(FakeAudioScript script = {})
        : host(std::make_shared<FakeAudioHost>(std::move(script)))
        , recorder("/nonexistent/speech", host) {}
    std::shared_ptr<FakeAudioHost> host;
    Recorder recorder;
};

FakeAudioScript format(std::uint16_t channels, std::uint32_t rate, SampleFormat sample_format = SampleFormat::F32) {
    FakeAudioScript script;
    script.config = {channels, rate, sample_format};
    return script;
}

// Two seconds of 48 kHz stereo are 96000 frames. The recorder averages left and right and keeps
// every third mono sample, so clip sample j equals mono[3 * j] and 96000 / 3 = 32000 samples
// remain.
TEST(Recorder, TwoSecondsOf48kHzStereoBecome32000ClipSamples) {
    Rig rig(format(2, 48000));
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    auto const left = test::tone_bursts(2.0, 48000);
    std::vector<float> interleaved;
    std::vector<float> mono;
    for (std::size_t frame = 0; frame < left.size(); ++frame) {
        // The right channel is half the left shifted by seven frames, so the two channels differ
        // and a recorder that kept only one would fail.
        float const right = 0.5f * left[(frame + 7) % left.size()];
        interleaved.push_back(left[frame]);
        interleaved.push_back(right);
        // Starting the sum at -0.0f leaves each value unchanged, including a zero's sign, so the
        // expected values compare exactly with the clip's.
        mono.push_back((-0.0f + left[frame] + right) / 2.0f);
    }
    // 1920 floats are 960 frames; 192000 floats make exactly 100 blocks, so the last slice ends at
    // the vector's end.
    std::size_t const block = 960 * 2; // 20 ms
    for (std::size_t at = 0; at < interleaved.size(); at += block)
        ASSERT_TRUE(rig.host->push(std::vector<float>(interleaved.begin() + static_cast<std::ptrdiff_t>(at),
                                                      interleaved.begin() + static_cast<std::ptrdiff_t>(at + block))));
    auto clip = rig.recorder.stop_recording();
    ASSERT_TRUE(clip.has_value()) << voice_error_message(clip.error());
    ASSERT_EQ(clip->size(), 32000u);
    for (std::size_t j = 0; j < clip->size(); ++j)
        ASSERT_EQ((*clip)[j], mono[3 * j]) << j;
    EXPECT_FALSE(rig.host->stream_running());
    EXPECT_FALSE(rig.recorder.is_recording());
}

// Integers are scaled by 32768: I16 -32768 gives -1.0 and 16384 gives 0.5. U16 is first shifted by
// 32768, so 0 gives -1.0, 32768 gives 0.0 and 65535 gives 32767 / 32768. Each block holds 4000
// samples to clear the shortest clip the recorder keeps.
TEST(Recorder, IntegerFormatsAreScaledToFloats) {
    {
        Rig rig(format(1, 16000, SampleFormat::I16));
        ASSERT_TRUE(rig.recorder.start_recording().has_value());
        std::vector<std::int16_t> block(4000, 16384);
        block[0] = -32768;
        ASSERT_TRUE(rig.host->push(block));
        auto clip = rig.recorder.stop_recording();
        ASSERT_TRUE(clip.has_value());
        EXPECT_EQ((*clip)[0], -1.0f);
        EXPECT_EQ((*clip)[1], 0.5f);
    }
    {
        Rig rig(format(1, 16000, SampleFormat::U16));
        ASSERT_TRUE(rig.recorder.start_recording().has_value());
        std::vector<std::uint16_t> block(4000, 32768);
        block[0] = 0;
        block[1] = 65535;
        ASSERT_TRUE(rig.host->push(block));
        auto clip = rig.recorder.stop_recording();
        ASSERT_TRUE(clip.has_value());
        EXPECT_EQ((*clip)[0], -1.0f);
        EXPECT_EQ((*clip)[1], 32767.0f / 32768.0f);
        EXPECT_EQ((*clip)[2], 0.0f);
    }
}

// At 16000 Hz, 3200 samples (0.2 s) are refused as NothingRecorded and 4000 (0.25 s) are kept
// whole, so the minimum lies between them.
TEST(Recorder, StoppingTooEarlyIsNothingRecorded) {
    Rig rig(format(1, 16000));
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    ASSERT_TRUE(rig.host->push(std::vector<float>(3200, 0.3f)));
    auto clip = rig.recorder.stop_recording();
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().reason, VoiceReason::NothingRecorded);

    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    ASSERT_TRUE(rig.host->push(std::vector<float>(4000, 0.3f)));
    clip = rig.recorder.stop_recording();
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->size(), 4000u);
}

// Each of 601 seconds is filled with (index % 100) / 400 + 0.01. Only 600 s, 9,600,000 samples,
// are kept, so the last sample comes from index 599: 99 / 400 + 0.01. The level still follows the
// stream: second 600 is 0.01, or -40 dBFS, and a later full-scale block reads 0 dB.
TEST(Recorder, KeepsTheFirst600SecondsWhileTheLevelMovesOn) {
    Rig rig(format(1, 16000));
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    std::vector<float> second(16000);
    for (int index = 0; index < 601; ++index) {
        std::fill(second.begin(), second.end(), static_cast<float>(index % 100) / 400.0f + 0.01f);
        ASSERT_TRUE(rig.host->push(second));
    }
    auto const before = rig.recorder.current_level_dbfs();
    ASSERT_TRUE(rig.host->push(std::vector<float>(160, 1.0f)));
    auto const after = rig.recorder.current_level_dbfs();
    ASSERT_TRUE(before && after);
    EXPECT_LT(*before, -1.0f);
    EXPECT_EQ(*after, 0.0f);
    auto clip = rig.recorder.stop_recording();
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->size(), 9'600'000u);
    EXPECT_EQ(clip->back(), 99.0f / 400.0f + 0.01f); // second 599, not the 601st
}

// No level is reported before recording, and -120 dB is reported right after start or after an
// all-zero block. A block's level is 20 * log10 of its peak, here 0.5. Two blocks between reads
// report the louder one, where -1.0 gives 0 dB and the NaN does not win. An infinite sample still
// gives a finite level.
TEST(Recorder, LevelReads) {
    Rig rig(format(1, 16000));
    EXPECT_FALSE(rig.recorder.current_level_dbfs().has_value());
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    EXPECT_EQ(rig.recorder.current_level_dbfs(), -120.0f);

    ASSERT_TRUE(rig.host->push(std::vector<float>{0.1f, -0.5f, 0.25f}));
    auto const level = rig.recorder.current_level_dbfs();
    ASSERT_TRUE(level.has_value());
    EXPECT_FLOAT_EQ(*level, 20.0f * std::log10(0.5f));
    EXPECT_EQ(rig.recorder.current_level_dbfs(), level) << "no block between two reads repeats the level";

    ASSERT_TRUE(rig.host->push(std::vector<float>{0.2f, 0.1f}));
    ASSERT_TRUE(rig.host->push(std::vector<float>{-1.0f, std::nanf("")}));
    EXPECT_EQ(rig.recorder.current_level_dbfs(), 0.0f) << "the loudest block since the last read counts";

    ASSERT_TRUE(rig.host->push(std::vector<float>(100, 0.0f)));
    EXPECT_EQ(rig.recorder.current_level_dbfs(), -120.0f);
    ASSERT_TRUE(rig.host->push(std::vector<float>{std::numeric_limits<float>::infinity()}));
    auto const loud = rig.recorder.current_level_dbfs();
    ASSERT_TRUE(loud.has_value());
    EXPECT_TRUE(std::isfinite(*loud));
    rig.recorder.cancel_recording();
}

// A stop without a start and a second start are both wrong_state errors; the refused start opens
// no second stream and leaves the first recording running.
TEST(Recorder, WrongStates) {
    Rig rig(format(1, 16000));
    auto stopped = rig.recorder.stop_recording();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), VoiceError::wrong_state("not recording"));

    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    auto again = rig.recorder.start_recording();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), VoiceError::wrong_state("already recording"));
    EXPECT_EQ(rig.host->streams_opened(), 1);
    EXPECT_TRUE(rig.recorder.is_recording());
}

// Cancelling while idle logs nothing. Cancelling a recording stops the stream, logs the same
// message under two targets in the order checked, and leaves nothing for stop_recording.
TEST(Recorder, CancelDiscardsTheRecordingAndLogsOnBothSides) {
    Rig rig(format(1, 16000));
    {
        core::LogCapture idle;
        rig.recorder.cancel_recording();
        EXPECT_TRUE(idle.records().empty()) << "cancel while idle does nothing";
    }
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    ASSERT_TRUE(rig.host->push(std::vector<float>(8000, 0.2f)));
    core::LogCapture capture;
    rig.recorder.cancel_recording();
    std::vector<std::string> targets;
    for (auto const& record : capture.records())
        if (record.message == "recording cancelled; the audio was discarded")
            targets.push_back(record.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"quelvarn_voice::capture", "quelvarn_voice"}));
    EXPECT_FALSE(rig.host->stream_running());
    auto stopped = rig.recorder.stop_recording();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), VoiceError::wrong_state("not recording"));
}

// cancel_recording also raises the transcription flag and the registered download's flag, even
// with no recording open. Only one speech download may be registered at a time;
// finish_speech_download frees the slot and end_transcription clears transcribing().
TEST(Recorder, CancelRaisesTheTranscriptionAndDownloadFlags) {
    Rig rig;
    auto transcription = rig.recorder.begin_transcription();
    EXPECT_TRUE(rig.recorder.transcribing());
    auto download = rig.recorder.register_speech_download();
    ASSERT_TRUE(download.has_value());
    auto second = rig.recorder.register_speech_download();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), core::CoreError::invalid_input("a speech model is already downloading"));

    rig.recorder.cancel_recording();
    EXPECT_TRUE(transcription->load());
    EXPECT_TRUE((*download)->load());

    rig.recorder.end_transcription();
    rig.recorder.finish_speech_download();
    EXPECT_FALSE(rig.recorder.transcribing());
    EXPECT_TRUE(rig.recorder.register_speech_download().has_value());
}

// Each failure in opening leaves the recorder idle with no level. Busy, permission and no-device
// texts become reasons, and other texts stay as an audio error carrying them; F64 and I24 formats
// are refused by name.
TEST(Recorder, OpeningFailuresLeaveTheSlotEmpty) {
    struct Case {
        std::string_view what;
        std::function<void(FakeAudioScript&)> change;
        VoiceError expected;
    };
    Case const cases[] = {
        {"no device", [](auto& s) { s.has_device = false; }, VoiceError::of(VoiceReason::NoInputDevice)},
        {"host fails", [](auto& s) { s.host_error = "Unanticipated host error: Device or resource busy"; },
         VoiceError::of(VoiceReason::DeviceBusy)},
        {"config denied", [](auto& s) { s.config_error = "Access DENIED by policy"; },
         VoiceError::of(VoiceReason::PermissionDenied)},
        {"build fails", [](auto& s) { s.build_error = "Device not available"; },
         VoiceError::of(VoiceReason::NoInputDevice)},
        {"start fails", [](auto& s) { s.start_error = "Invalid sample rate"; },
         VoiceError::audio("Invalid sample rate")},
        {"F64", [](auto& s) { s.config.format = SampleFormat::F64; },
         VoiceError::audio("the microphone reports a sample format Quelvarn cannot read: F64")},
        {"I24", [](auto& s) { s.config.format = SampleFormat::I24; },
         VoiceError::audio("the microphone reports a sample format Quelvarn cannot read: I24")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioScript script;
        c.change(script);
        Rig rig(script);
        auto started = rig.recorder.start_recording();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.expected);
        EXPECT_FALSE(rig.recorder.is_recording());
        EXPECT_FALSE(rig.recorder.current_level_dbfs().has_value());
    }
}

// A stream error is logged at Warn with its text, and the recording still yields a clip from the
// 4000 samples pushed afterwards.
TEST(Recorder, StreamErrorsAreLoggedAndTheRecordingGoesOn) {
    Rig rig(format(1, 16000));
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    core::LogCapture capture;
    ASSERT_TRUE(rig.host->report_error("buffer overrun"));
    auto line = capture.find("the microphone stream reported an error");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, core::LogLevel::Warn);
    EXPECT_EQ(*line->field("error"), "buffer overrun");
    ASSERT_TRUE(rig.host->push(std::vector<float>(4000, 0.2f)));
    EXPECT_TRUE(rig.recorder.stop_recording().has_value());
}

TEST(Recorder, OpeningLogsTheSourceFormat) {
    Rig rig(format(2, 44100));
    core::LogCapture capture;
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    auto line = capture.find("recording from the microphone");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->target, "quelvarn_voice::capture");
    EXPECT_EQ(*line->field("source_rate"), "44100");
    EXPECT_EQ(*line->field("source_channels"), "2");
}

// For example, a run measured at 300 ms may hold at most 16 * 300 + 320 = 5120 samples; the 0.5 s
// of bursts is 8000 samples, more than the wait needs.
TEST(Recorder, PacedPlaybackRecordsInRealTime) {
    auto script = format(1, 16000);
    script.paced_samples = test::float_bytes(test::tone_bursts(0.5, 16000));
    Rig rig(script);
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.recorder.start_recording().has_value());
    // A quarter of a second played; the clip holds all of it.
    EXPECT_TRUE(
        test::eventually([&] { return rig.host->paced_bytes_played() >= 4000 * sizeof(float); }, test::kPatience));
    auto clip = rig.recorder.stop_recording();
    auto const took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(clip.has_value());
    EXPECT_GE(clip->size(), 4000u);
    // No more than the time it played, at 16 samples a millisecond, and the block due at its start.
    EXPECT_LE(clip->size(), static_cast<std::size_t>(16 * took_ms + 320));
}

// Matching ignores case. Permission, denied and authorization texts give PermissionDenied,
// no-device and not-available texts give NoInputDevice, and the busy text gives DeviceBusy. An
// unknown text stays as an audio error carrying it.
TEST(Recorder, ClassifiesAudioLibraryTexts) {
    struct Case {
        std::string_view text;
        VoiceError expected;
    };
    Case const cases[] = {
        {"Permission problem", VoiceError::of(VoiceReason::PermissionDenied)},
        {"access dEnIeD", VoiceError::of(VoiceReason::PermissionDenied)},
        {"app is Not Authorized", VoiceError::of(VoiceReason::PermissionDenied)},
        {"UNAUTHORIZED", VoiceError::of(VoiceReason::PermissionDenied)},
        {"No Device here", VoiceError::of(VoiceReason::NoInputDevice)},
        {"Device not available", VoiceError::of(VoiceReason::NoInputDevice)},
        {"Unanticipated host error: Device or resource busy", VoiceError::of(VoiceReason::DeviceBusy)},
        {"the device associated with the stream is no longer available",
         VoiceError::audio("the device associated with the stream is no longer available")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_microphone_error(c.text), c.expected);
    }
}

// A named device lists its format as channels, rate and format. A name failure shows (unnamed),
// and a config failure shows "format unknown:" with its text. No device gives an empty list, and a
// host failure fills failure with no default device.
TEST(Recorder, ListsTheDefaultInputDevice) {
    {
        FakeAudioHost host(format(1, 48000));
        auto report = list_input_devices(host);
        EXPECT_EQ(report.host, "Fake");
        ASSERT_TRUE(report.default_device.has_value());
        EXPECT_EQ(report.default_device->first, "Fake Microphone");
        EXPECT_EQ(report.default_device->second, "1 channel(s), 48000 Hz, F32");
        EXPECT_EQ(report.devices, std::vector<std::string>{"Fake Microphone"});
        EXPECT_FALSE(report.failure.has_value());
        EXPECT_EQ(report.note, "on Linux only the default input device is listed");
    }
    {
        FakeAudioScript script;
        script.name_error = "no name";
        script.config_error = "Invalid device";
        FakeAudioHost host(script);
        auto report = list_input_devices(host);
        ASSERT_TRUE(report.default_device.has_value());
        EXPECT_EQ(report.default_device->first, "(unnamed)");
        EXPECT_EQ(report.default_device->second, "format unknown: Invalid device");
    }
    {
        FakeAudioScript script;
        script.has_device = false;
        FakeAudioHost host(script);
        auto report = list_input_devices(host);
        EXPECT_TRUE(report.devices.empty());
        EXPECT_FALSE(report.default_device.has_value());
    }
    {
        FakeAudioScript script;
        script.host_error = "PortAudio not initialized";
        FakeAudioHost host(script);
        auto report = list_input_devices(host);
        EXPECT_EQ(report.failure, "PortAudio not initialized");
        EXPECT_FALSE(report.default_device.has_value());
    }
}

} // namespace
} // namespace quelvarn::voice
