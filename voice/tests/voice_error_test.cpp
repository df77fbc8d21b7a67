/*
 * Checks how each voice failure turns into text. Each `VoiceError` is built through one of its
 * factory functions. The test then compares two conversions of that error against one table: the
 * interface code with its message, and the core error kind with its text. Both conversions must
 * produce the same wording, and `Silence` gets its own check because its message is a long
 * guidance sentence.
 */
#include <gtest/gtest.h>

#include <voice/voice_error.h>

namespace quelvarn::voice {
namespace {

// Every reason appears once, so a reason whose code, wording or kind changes fails on its own row.
TEST(VoiceError, CodesTextsAndCommandLineKinds) {
    struct Case {
        VoiceError error;
        std::string_view code;
        std::string_view text;
        core::ErrorKind kind;
    };
    // Device and permission problems map to `Unsupported`, a missing model to `NotFound`, and
    // everything else to `Runtime`.
    Case const cases[] = {
        {VoiceError::of(VoiceReason::PermissionDenied), "voice.permission_denied",
         "Quelvarn is not allowed to use the microphone", core::ErrorKind::Unsupported},
        {VoiceError::of(VoiceReason::NoInputDevice), "voice.no_input_device", "no microphone is available",
         core::ErrorKind::Unsupported},
        {VoiceError::of(VoiceReason::DeviceBusy), "voice.device_busy", "the microphone is in use by another program",
         core::ErrorKind::Unsupported},
        {VoiceError::of(VoiceReason::SoundServerDown), "voice.sound_server_down",
         "no sound server answers (PipeWire or PulseAudio): start it, or log in to a desktop session, then try again",
         core::ErrorKind::Unsupported},
        {VoiceError::of(VoiceReason::ModelMissing), "voice.model_missing", "no speech model is installed",
         core::ErrorKind::NotFound},
        // 314 MiB needed, 200 MiB and a little free: whole megabytes, rounded down.
        {VoiceError::not_enough_memory(329252864, 209715200 + 1048575), "voice.not_enough_memory",
         "the speech model needs 314 MB and 200 MB is free", core::ErrorKind::Runtime},
        {VoiceError::of(VoiceReason::Cancelled), "voice.cancelled", "cancelled", core::ErrorKind::Runtime},
        {VoiceError::of(VoiceReason::NothingRecorded), "voice.nothing_recorded", "the recording was too short",
         core::ErrorKind::Runtime},
        {VoiceError::of(VoiceReason::NothingHeard), "voice.nothing_heard", "no speech was recognised in the recording",
         core::ErrorKind::Runtime},
        {VoiceError::wrong_state("not recording"), "voice.wrong_state", "not recording", core::ErrorKind::Runtime},
        {VoiceError::audio("the recording was lost"), "voice.audio", "the recording was lost",
         core::ErrorKind::Runtime},
        {VoiceError::backend("no speech backend"), "voice.backend", "no speech backend", core::ErrorKind::Runtime},
    };
    for (auto const& c : cases) {
        // The code string names the failing row in the gtest output, since all rows share one set
        // of expectations.
        SCOPED_TRACE(c.code);
        auto const interface = voice_error_to_interface(c.error);
        EXPECT_EQ(interface.code, c.code);
        EXPECT_EQ(interface.message, c.text);
        // The core text must equal the interface message, so both outputs share a single wording
        // per reason.
        auto const core_error = voice_error_text(c.error);
        EXPECT_EQ(core_error.kind, c.kind);
        EXPECT_EQ(core_error.text, c.text);
    }
}

TEST(VoiceError, SilenceGuidanceIsTheFullSentence) {
    auto const text = voice_error_message(VoiceError::of(VoiceReason::Silence));
    // Only the start and end are matched, so the exact length pins the middle of the sentence that
    // those two checks leave open.
    EXPECT_EQ(text.size(), 268u);
    EXPECT_TRUE(text.starts_with("silence: the microphone delivered no sound. Check the input device"));
    EXPECT_TRUE(text.ends_with("allows Quelvarn to use the microphone (privacy settings)"));
    // Silence has its own code even though its message is longer than the others.
    EXPECT_EQ(voice_error_to_interface(VoiceError::of(VoiceReason::Silence)).code, "voice.silence");
}

} // namespace
} // namespace quelvarn::voice
