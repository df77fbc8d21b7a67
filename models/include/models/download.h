#pragma once
// Brings one model file from its HTTPS address into the models folder: a partial file beside a resume
// marker, resumed with a byte range when the marker shows it belongs to the same file, stalls retried
// (three attempts in all), the SHA-256 digest checked, the sidecar written and the file moved into place beside it.
//
// download_model_file blocks the calling thread (a download job's worker, or the command line) until the
// download ends; each attempt reads the body on the thread "quelvarn-download-reader" and makes the digest
// pass over the partial file on "quelvarn-download-verify" as the file grows; it stops and joins both
// before it returns. Failures are values (see the texts below); progress arrives through the
// callback on the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <core/error.h>
#include <core/json.h>
#include <models/model_records.h>
#include <net/http_agent.h>

namespace quelvarn::models {

inline constexpr std::uint64_t kDownloadSizeLimit = 68'719'476'736;   // 64 GiB
inline constexpr std::uint64_t kDownloadDiskHeadroom = 2'147'483'648; // 2 GiB
inline constexpr std::uint64_t kDownloadProgressStep = 2'097'152;     // 2 MiB
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};
inline constexpr std::chrono::milliseconds kDownloadPieceWait{250};
inline constexpr unsigned kDownloadAttempts = 3;
inline constexpr std::string_view kDownloadReaderThread = "quelvarn-download-reader";

struct DownloadOptions {
    std::optional<std::uint64_t> free_disk_bytes;           // of the models folder's volume; none: no space test
    std::optional<std::chrono::milliseconds> stall_timeout; // none: 60 s
    bool restart = false;                                   // remove any partial download first
};

namespace download_state {
struct Queued {
    bool operator==(Queued const&) const = default;
};
struct Downloading {
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t bytes_per_second = 0;
    bool operator==(Downloading const&) const = default;
};
struct Verifying {
    bool operator==(Verifying const&) const = default;
};
struct Done {
    bool operator==(Done const&) const = default;
};
struct Cancelled {
    bool operator==(Cancelled const&) const = default;
};
struct Failed {
    std::string code;
    std::string message;
    std::uint64_t kept_bytes = 0;  // the partial download left to resume from; 0 when nothing was kept
    core::ErrorFields fields = {}; // why, for the page to word (sent as "fields" when there are any)
    bool operator==(Failed const&) const = default;
};
} // namespace download_state

using DownloadState = std::variant<download_state::Queued, download_state::Downloading, download_state::Verifying,
                                   download_state::Done, download_state::Cancelled, download_state::Failed>;

// "queued", "downloading", "verifying", "done", "cancelled", "failed".
std::string_view download_state_name(DownloadState const& state);

using DownloadCallback = std::function<void(DownloadState const&)>;

// The resume marker beside a partial download.
struct PartialMarker {
    std::string url;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> sha256; // exactly as the descriptor gave it
    std::uint64_t started_at = 0;      // Unix seconds
    bool operator==(PartialMarker const&) const = default;
};

// One line, no blanks, keys in field order, null for an absent value.
std::string partial_marker_text(PartialMarker const& marker);
// `url` and `started_at` required; `total_bytes` and `sha256` may be null or absent; unknown keys are
// skipped; a repeated key, a wrong type or trailing text is InvalidInput. An array of the four values in
// field order is read as well.
[[nodiscard]] core::Result<PartialMarker> read_partial_marker(std::string_view text);

// InvalidInput "{id} needs {} MB and this disk has {} MB free. Free up space or choose a smaller model."
// when size − already + 2 GiB exceeds the free bytes; nothing when they are unknown.
[[nodiscard]] core::Status disk_space_error(std::uint64_t size, std::uint64_t already,
                                            std::optional<std::uint64_t> free_disk_bytes, std::string_view id);

// Removes {stem}.gguf.part, then {stem}.gguf.part.meta; a missing file is no failure. Io
// "cannot remove {}: {}" at the first removal that fails.
[[nodiscard]] core::Status remove_partial_download(std::filesystem::path const& folder, std::string_view id);

// The whole download; the path of the installed model file on success. `cancel` is read, never written.
[[nodiscard]] core::Result<std::filesystem::path>
download_model_file(std::shared_ptr<net::HttpAgent const> const& agent, ModelDescriptor const& descriptor,
                    std::filesystem::path const& folder, std::atomic<bool> const& cancel,
                    DownloadOptions const& options, DownloadCallback const& on_state);

} // namespace quelvarn::models
