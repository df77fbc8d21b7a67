/*
 * Turns a VoiceError into the forms other layers use: a snake_case reason code, a readable
 * message, an interface error (code, message, fields) and a core error category. Most reasons map
 * to fixed text. NotEnoughMemory is built from the needed and available byte counts, and
 * WrongState, Audio and Backend pass the error's own text through. voice_error_to_interface
 * prefixes the code with "voice." unless the error is marked unreachable, which gives "network".
 */
#include <voice/voice_error.h>

#include <fmt/format.h>

namespace quelvarn::voice {

namespace {

constexpr std::string_view kSilenceGuidance =
    "silence: the microphone delivered no sound. Check the input device and its level in the system's sound "
    "settings; in a virtual machine, check that the microphone is passed through to it; and check that the system "
    "allows Quelvarn to use the microphone (privacy settings)";

} // namespace

// The return after the switch covers a value outside the enumerators; such a value reads as
// backend.
std::string_view voice_reason_code(VoiceReason reason) {
    switch (reason) {
    case VoiceReason::PermissionDenied:
        return "permission_denied";
    case VoiceReason::NoInputDevice:
        return "no_input_device";
    case VoiceReason::DeviceBusy:
        return "device_busy";
    case VoiceReason::SoundServerDown:
        return "sound_server_down";
    case VoiceReason::ModelMissing:
        return "model_missing";
    case VoiceReason::NotEnoughMemory:
        return "not_enough_memory";
    case VoiceReason::Cancelled:
        return "cancelled";
    case VoiceReason::NothingRecorded:
        return "nothing_recorded";
    case VoiceReason::NothingHeard:
        return "nothing_heard";
    case VoiceReason::Silence:
        return "silence";
    case VoiceReason::WrongState:
        return "wrong_state";
    case VoiceReason::Audio:
        return "audio";
    case VoiceReason::Backend:
        return "backend";
    }
    return "backend";
}

std::string voice_error_message(VoiceError const& error) {
    switch (error.reason) {
    case VoiceReason::PermissionDenied:
        return "Quelvarn is not allowed to use the microphone";
    case VoiceReason::NoInputDevice:
        return "no microphone is available";
    case VoiceReason::DeviceBusy:
        return "the microphone is in use by another program";
    case VoiceReason::SoundServerDown:
        return "no sound server answers (PipeWire or PulseAudio): start it, or log in to a desktop session, then try "
               "again";
    case VoiceReason::ModelMissing:
        return "no speech model is installed";
    case VoiceReason::NotEnoughMemory:
        // Integer division rounds down to whole MiB: 314572800 needed and 209715199 free reads
        // "needs 300 MB and 199 MB is free".
        return fmt::format("the speech model needs {} MB and {} MB is free", error.needed / 1048576,
                           error.available / 1048576);
    case VoiceReason::Cancelled:
        return "cancelled";
    case VoiceReason::NothingRecorded:
        return "the recording was too short";
    case VoiceReason::NothingHeard:
        return "no speech was recognised in the recording";
    case VoiceReason::Silence:
        return std::string(kSilenceGuidance);
    case VoiceReason::WrongState:
    case VoiceReason::Audio:
    case VoiceReason::Backend:
        // These reasons carry their detail in text, so an empty text gives an empty message.
        return error.text;
    }
    return error.text;
}

core::CommandError voice_error_to_interface(VoiceError const& error) {
    // unreachable overrides the reason for the code only; the message still comes from the reason.
    // Otherwise NothingHeard, for example, gives "voice.nothing_heard".
    if (error.unreachable)
        return {"network", voice_error_message(error), error.fields};
    return {fmt::format("voice.{}", voice_reason_code(error.reason)), voice_error_message(error), error.fields};
}

core::CoreError voice_error_text(VoiceError const& error) {
    auto text = voice_error_message(error);
    // Device and sound-server reasons map to unsupported and a missing model to not_found. Every
    // other reason, Cancelled and Silence included, maps to runtime.
    switch (error.reason) {
    case VoiceReason::PermissionDenied:
    case VoiceReason::NoInputDevice:
    case VoiceReason::DeviceBusy:
    case VoiceReason::SoundServerDown:
        return core::CoreError::unsupported(std::move(text));
    case VoiceReason::ModelMissing:
        return core::CoreError::not_found(std::move(text));
    default:
        return core::CoreError::runtime(std::move(text));
    }
}

} // namespace quelvarn::voice
