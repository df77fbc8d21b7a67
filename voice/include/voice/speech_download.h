#pragma once
// Downloading one speech model into the speech folder through the one verified download of net:
// streamed to {id}.part, checked against the catalogue's SHA-256 and only then renamed to {id}.bin,
// so an unverified file is never used. Blocks the calling thread (the download job); the body is read
// on the thread `quelvarn-speech-download`; cancellation comes through the shared flag.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <core/error.h>
#include <net/http_agent.h>
#include <voice/recorder.h>
#include <voice/speech_models.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {

using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct SpeechDownloadOptions {
    std::optional<std::string> hub_base;         // the hub of this process when absent
    std::shared_ptr<net::HttpAgent const> agent; // net::http_agent() when absent
    std::chrono::seconds stall_limit{60};        // also the wait for the answer
    std::chrono::milliseconds wait_step{250};
};

// The installed file's path, or: backend("refusing to download {} from {}") for an address outside
// the hub's HTTPS address, backend("cannot reach {}: {}"), the stall, size-cap, read and checksum
// failures, audio(…) for the disk, cancelled. A body that ends before the whole file arrived is an
// interrupted download (backend "the download ended unexpectedly"): its {id}.part stays, and the next
// download of the model asks only for the rest. Any other failure once the answer came removes
// {id}.part, except a part file that could not be read back or moved into place.
[[nodiscard]] VoiceResult<std::filesystem::path>
download_speech_model_file(std::filesystem::path const& speech_dir, SpeechModel const& entry, CancelFlag const& cancel,
                           DownloadProgress const& progress, SpeechDownloadOptions const& options = {});

} // namespace quelvarn::voice
