#pragma once
// The voice failure: thirteen reasons, each with a fixed text or one it carries. At the interface
// its code is "voice." followed by the reason.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::voice {

enum class VoiceReason {
    PermissionDenied,
    NoInputDevice,
    DeviceBusy,
    SoundServerDown,
    ModelMissing,
    NotEnoughMemory,
    Cancelled,
    NothingRecorded,
    NothingHeard,
    Silence,
    WrongState,
    Audio,
    Backend,
};

struct VoiceError {
    VoiceReason reason;
    std::string text;              // wrong_state, audio and backend only
    std::uint64_t needed = 0;      // not_enough_memory only: bytes
    std::uint64_t available = 0;   // not_enough_memory only: bytes
    bool unreachable = false;      // backend only: the download host could not be reached or was lost
    core::ErrorFields fields = {}; // why, for the page to word (net/network_failure.h); sent with the failure

    // The same failure with the facts of the failure it comes from.
    VoiceError with_fields(core::ErrorFields more) && {
        fields = std::move(more);
        return std::move(*this);
    }

    static VoiceError of(VoiceReason reason) { return {reason, {}}; }
    static VoiceError not_enough_memory(std::uint64_t needed, std::uint64_t available) {
        return {VoiceReason::NotEnoughMemory, {}, needed, available};
    }
    static VoiceError wrong_state(std::string text) { return {VoiceReason::WrongState, std::move(text)}; }
    static VoiceError audio(std::string text) { return {VoiceReason::Audio, std::move(text)}; }
    static VoiceError backend(std::string text) { return {VoiceReason::Backend, std::move(text)}; }
    // A download whose host gave no answer, or whose connection broke or stalled: code "network".
    static VoiceError unreachable_host(std::string text) { return {VoiceReason::Backend, std::move(text), 0, 0, true}; }

    bool operator==(VoiceError const&) const = default;
};

template <typename T> using VoiceResult = std::expected<T, VoiceError>;
using VoiceOutcome = std::expected<void, VoiceError>;

inline std::unexpected<VoiceError> voice_fail(VoiceError error) {
    return std::unexpected(std::move(error));
}

// "permission_denied", "no_input_device", …
std::string_view voice_reason_code(VoiceReason reason);
std::string voice_error_message(VoiceError const& error);
// {code "voice.{reason}" ("network" for an unreachable host), message voice_error_message}.
core::CommandError voice_error_to_interface(VoiceError const& error);
// For the command line: reasons 0 to 3 Unsupported, model_missing NotFound, the others Runtime.
core::CoreError voice_error_text(VoiceError const& error);

} // namespace quelvarn::voice
