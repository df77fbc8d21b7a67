#pragma once
// Downloading one speech model into the speech folder: streamed to {id}.part, checked against the
// catalogue's SHA-256 and only then renamed to {id}.bin, so an unverified file is never used.
// Blocks the calling thread (the download job); cancellation comes through the shared flag.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <core/error.h>
#include <voice/recorder.h>
#include <voice/speech_models.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {

// The body of one GET, read by the thread `quelvarn-speech-download`.
class DownloadBody {
public:
    virtual ~DownloadBody() = default;
    // Waits for more of the body: the bytes read, 0 at its end, or the client's failure.
    virtual core::Result<std::size_t> read(std::span<char> buffer) = 0;
    // From another thread, when the download gives up: a read waiting now, or started later, returns soon.
    virtual void abort() = 0;
    // The byte of the file the body begins at: the offset asked for when the server answered with that
    // range, 0 when it sent the whole file.
    virtual std::uint64_t start() const { return 0; }
};

// Sends the GET (for the bytes from `offset` on, when it is above 0) and returns once the response head
// arrived. A failure (also a status of 400 or above) carries the HTTP client's text. The client's
// limits: connect 30 s, response head 60 s, no overall limit; user agent "Quelvarn/{version}".
using OpenDownload =
    std::function<core::Result<std::unique_ptr<DownloadBody>>(std::string const& url, std::uint64_t offset)>;

using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct SpeechDownloadOptions {
    std::optional<std::string> hub_base; // the hub of this process when absent
    std::chrono::seconds stall_limit{60};
    std::chrono::milliseconds wait_step{250};
};

inline constexpr std::size_t kDownloadPieceBytes = 256 * 1024;

// The installed file's path, or: backend("refusing to download {} from {}") for an address outside
// the hub's HTTPS address, backend("cannot reach {}: {}"), the stall, size-cap, read and checksum
// failures, audio(…) for the disk, cancelled. A body that ends before the whole file arrived is an
// interrupted download (backend "the download ended unexpectedly"): its {id}.part stays, and the next
// download of the model asks only for the rest.
[[nodiscard]] VoiceResult<std::filesystem::path>
download_speech_model_file(std::filesystem::path const& speech_dir, SpeechModel const& entry, CancelFlag const& cancel,
                           DownloadProgress const& progress, OpenDownload const& open,
                           SpeechDownloadOptions const& options = {});

} // namespace quelvarn::voice
