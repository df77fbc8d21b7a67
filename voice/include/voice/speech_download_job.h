#pragma once
// The speech-download job: runs one download registered in the Recorder, turns its progress into
// `speech-download` events (one per whole percent), logs a failure, and empties the Recorder's
// download slot before the final event, so the page may start the next download as soon as it
// hears of the end. Runs on the job's own thread; `emit` is called on that thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <voice/recorder.h>
#include <voice/speech_download.h>

namespace quelvarn::voice {

struct SpeechDownloadEvent {
    std::string model_id;
    std::uint64_t received_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint8_t percent = 0; // 0 to 100
    bool done = false;
    std::optional<std::string> error;      // the VoiceError's text ("cancelled" for a cancel)
    std::optional<std::string> error_code; // its interface code ("network", "voice.backend", …)
    core::ErrorFields error_fields = {};   // its facts for the page, sent as "errorFields" when there are any
    bool operator==(SpeechDownloadEvent const&) const = default;
};

// {"modelId", "receivedBytes", "totalBytes", "percent", "done", "error", "errorCode"} in that order.
nlohmann::ordered_json speech_download_event_json(SpeechDownloadEvent const& event);

using EmitSpeechDownload = std::function<void(SpeechDownloadEvent const&)>;

void run_speech_download(Recorder& recorder, SpeechModel const& entry, CancelFlag const& cancel,
                         EmitSpeechDownload const& emit, SpeechDownloadOptions const& options = {});

// The download_speech_model command: NotFound "speech model {}", InvalidInput "{} is already
// installed", the download slot's failures ("a speech model is already downloading"), or a Runtime
// failure when the job cannot start; otherwise the job runs on the Recorder's thread and this returns.
[[nodiscard]] core::Status start_speech_download(Recorder& recorder, std::string_view model_id, EmitSpeechDownload emit,
                                                 SpeechDownloadOptions options = {});

} // namespace quelvarn::voice
