#pragma once
// The voice state of a process: the one microphone recording (recorded on the thread
// `quelvarn-microphone`, metered for the level display, handed back as 16 kHz mono), the cancel
// flags of the running transcription and speech-model download, and the located speech program with
// how its version is asked.
// Shared by handle; every method may be called from any thread. start_recording blocks until the
// microphone is open, stop_recording until the audio is mixed, cancel_recording until the thread ended.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <core/poisonable_mutex.h>
#include <core/thread.h>
#include <platform/audio_input.h>
#include <voice/transcription.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {

// Mono samples at 16000 Hz, nominally in -1..1.
using Clip = std::vector<float>;
inline constexpr std::uint32_t kClipRate = 16000;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct ActiveRecording;

class Recorder {
public:
    Recorder(std::filesystem::path speech_dir, std::shared_ptr<platform::AudioHost> audio_host,
             SpeechProbe speech_probe = {});
    ~Recorder(); // discards a recording still running
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    std::filesystem::path const& speech_dir() const { return m_speech_dir; }
    platform::AudioHost& audio_host() const { return *m_audio_host; }
    std::shared_ptr<platform::AudioHost> const& audio_host_handle() const { return m_audio_host; }

    // wrong_state("already recording"), the microphone's failures, audio(…) when the thread fails.
    [[nodiscard]] VoiceOutcome start_recording();
    // wrong_state("not recording"), nothing_recorded under a quarter second, audio(…).
    [[nodiscard]] VoiceResult<Clip> stop_recording();
    // Discards a running recording and raises the cancel flags of a running transcription and speech
    // download. Never fails.
    void cancel_recording();
    // dBFS since the previous read (-120 before the first block); empty when not recording.
    std::optional<float> current_level_dbfs();
    // A poisoned slot counts as not recording.
    bool is_recording();

    // The transcription slot: a fresh flag replaces any earlier one and `transcribing` is raised;
    // end_transcription lowers it and empties the slot.
    CancelFlag begin_transcription();
    void end_transcription();
    bool transcribing() const { return m_transcribing.load(std::memory_order_acquire); }

    // The speech-download slot: InvalidInput "a speech model is already downloading" while one is
    // registered, Runtime "download registry" when the slot is unusable.
    [[nodiscard]] core::Result<CancelFlag> register_speech_download();
    void cancel_speech_download();
    void finish_speech_download();
    // Runs a job (a speech download, the speech program's version probe) on a thread this Recorder owns
    // and joins when it is destroyed (after raising the download's cancel flag). Runtime failure when
    // the thread cannot start.
    [[nodiscard]] core::Status start_job(std::function<void()> job);
    // For the exit handling: raises the speech download's cancel flag, waits for every job (a download
    // keeps what it received for the next start) and refuses later ones (Runtime "the application is
    // closing").
    void stop_jobs();

    // The located speech program, kept once found; the first one stored wins.
    std::optional<SpeechBackend> backend();
    SpeechBackend remember_backend(SpeechBackend found);
    // True exactly once per Recorder: whoever gets true logs the missing-program warning.
    bool claim_backend_warning() { return !m_backend_warned.exchange(true); }
    // True exactly once per Recorder: whoever gets true asks the program's version in the background.
    bool claim_backend_probe() { return !m_backend_probe_started.exchange(true); }
    SpeechProbe const& speech_probe() const { return m_speech_probe; }

private:
    std::filesystem::path m_speech_dir;
    std::shared_ptr<platform::AudioHost> m_audio_host;
    core::PoisonableMutex<std::unique_ptr<ActiveRecording>> m_recording;
    core::PoisonableMutex<CancelFlag> m_transcription;
    core::PoisonableMutex<CancelFlag> m_speech_download;
    core::PoisonableMutex<std::optional<SpeechBackend>> m_backend;
    std::atomic<bool> m_transcribing{false};
    std::atomic<bool> m_backend_warned{false};
    std::atomic<bool> m_backend_probe_started{false};
    SpeechProbe m_speech_probe;
    // Held from the stop test to the job's start, so that stop_jobs misses no job.
    std::mutex m_job_start;
    bool m_jobs_stopped = false;
    core::ThreadGroup m_jobs; // last: joined first, while the slots its jobs use still exist
};

// Mixes interleaved samples down to mono and resamples them linearly to 16000 Hz;
// nothing_recorded when less than a quarter second remains.
[[nodiscard]] VoiceResult<Clip> clip_from_recording(std::vector<float> samples, std::uint32_t source_rate,
                                                    std::uint16_t source_channels);

// permission_denied, no_input_device or device_busy by the words of the audio library's text, else audio(text).
VoiceError classify_microphone_error(std::string_view text);

struct InputDeviceReport {
    std::string host;
    std::vector<std::string> devices;                                  // at most the default input device
    std::optional<std::pair<std::string, std::string>> default_device; // name, description
    std::optional<std::string> failure;                                // the audio library could not start
    std::string note;
};

InputDeviceReport list_input_devices(platform::AudioHost& host);

} // namespace quelvarn::voice
