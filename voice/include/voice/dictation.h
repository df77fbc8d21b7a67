#pragma once
// Dictation as the page drives it: the status record, the choice of the speech model, the
// recommendation, and the two halves of one dictation (start the microphone; stop it and turn the
// clip into text). The stored choices come in as values; the caller reads and writes the settings.
// Any thread; stop_and_transcribe blocks for the whole transcription.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <voice/recorder.h>
#include <voice/speech_models.h>
#include <voice/transcription.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {

inline constexpr std::string_view kDefaultSpeechModelId = "whisper-base-q5_1";
// Room the rest of the machine keeps beside a speech model's own memory.
inline constexpr std::uint64_t kSpeechMemoryMargin = 64ull * 1024 * 1024;

// The stored settings the voice commands read.
struct SpeechSettings {
    std::string voice_language;                 // "auto" when it is not one of the five codes
    std::optional<std::string> speech_model_id; // the default model when absent
};

// Free memory in bytes now, empty when unknown. The program measures the machine; tests replace it.
using AvailableMemoryProbe = std::function<std::optional<std::uint64_t>()>;

struct VoiceStatus {
    bool backend_available = false;
    std::string backend_version;
    std::optional<bool> microphone_present; // empty when the audio library cannot tell
    std::vector<InstalledSpeechModel> installed_models;
    std::string selected_model;
    std::string language;
    bool recording = false;
    bool transcribing = false;
};

// The located speech program, kept in the Recorder once found; while none is found every call looks
// again, and the missing-program warning is logged once per Recorder. Blocks while the program is
// asked its version (unless the probe cache knows it).
std::optional<SpeechBackend> probe_speech_backend(Recorder& recorder);
// The same without waiting for the program: when its version is neither kept nor cached, the version
// is asked on a thread of the Recorder (once) and meanwhile the located program comes back with an
// empty version, not kept.
std::optional<SpeechBackend> speech_backend_without_waiting(Recorder& recorder);

// The wanted model when it is installed, else the first installed one in catalogue order, else the
// default model (installed or not).
SpeechModel selected_speech_model(std::filesystem::path const& speech_dir, std::optional<std::string> const& wanted);

// The base model when the free memory is unknown or holds it with room to spare, else the tiny one;
// not_enough_memory when neither fits.
[[nodiscard]] VoiceResult<std::string> choose_speech_model(std::optional<std::uint64_t> available);

// Threads for whisper-cli from the processors the system reports (4 when it reports none): 1 below
// 2, half below 16, else 8.
unsigned transcription_threads(std::optional<unsigned> processors);
// The processors the system reports, empty when it cannot tell.
std::optional<unsigned> available_parallelism();

// The stored language, auto when it is not one of the five codes.
VoiceLanguage stored_voice_language(std::string_view stored);

// Never waits for the speech program (speech_backend_without_waiting).
VoiceStatus voice_status(Recorder& recorder, SpeechSettings const& settings);

// backend("this build has no speech backend"), model_missing, not_enough_memory, or the microphone's
// failures. Returns once the microphone is open; never waits for the speech program's version.
[[nodiscard]] VoiceOutcome start_dictation(Recorder& recorder, SpeechSettings const& settings,
                                           AvailableMemoryProbe const& available_memory);

struct DictationOptions {
    unsigned threads = 1;
    TranscribeOptions transcribe = {};
};

// Stops the recording, writes the clip into the data folder and transcribes it. backend("no speech
// backend") or model_missing leave the recording running; after the stop, the clip is deleted and the
// transcription slot emptied whatever the outcome. A cancel that arrives at any moment after the
// checks ends the run as cancelled.
[[nodiscard]] VoiceResult<Transcription> stop_and_transcribe(Recorder& recorder, std::filesystem::path const& data_dir,
                                                             SpeechSettings const& settings,
                                                             DictationOptions const& options);

// The level in dBFS since the previous read; empty while idle or when it is not a finite number.
std::optional<float> dictation_level(Recorder& recorder);

// The record forms the page reads (camelCase, in a fixed order).
nlohmann::ordered_json voice_status_json(VoiceStatus const& status);
nlohmann::ordered_json speech_models_json(std::filesystem::path const& speech_dir);
nlohmann::ordered_json transcription_json(Transcription const& transcription);

} // namespace quelvarn::voice
