#pragma once
// The one download routine: a file fetched over an HttpAgent into a partial file (continued with a
// byte range when the caller has bytes of it already), its SHA-256 computed behind the writer, and the
// file renamed to its destination only once the digest matched (or, without an expected digest, once
// the body was whole). Model downloads and speech-model downloads both go through it; each words the
// failures itself (DownloadFailure says what happened, never in display text).
//
// download_verified blocks the calling thread until the download ends. The body is read on the thread
// named in the request and the digest pass runs on "quelvarn-download-verify"; both are stopped and
// joined before it returns. The hooks run on the calling thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <core/error.h>
#include <net/http_agent.h>

namespace quelvarn::net {

struct VerifiedDownload {
    std::string url;
    std::optional<std::string> sha256;        // compared without regard to ASCII case; none: unverified
    std::optional<std::uint64_t> listed_size; // the size the caller was told; the total when the answer says none
    std::uint64_t size_limit = 0;             // a piece that would take the file past it is refused unwritten
    std::filesystem::path partial;
    std::filesystem::path destination;
    std::uint64_t resume_from = 0; // bytes of `partial` that belong to this file; 0: written anew
    unsigned file_mode = 0666;     // of a new partial file, before the umask
    std::string reader_thread;
    std::string name; // the "model" field of the log lines
    std::chrono::milliseconds stall_timeout{60'000};
    std::chrono::milliseconds piece_wait{250}; // how long one wait for the next event lasts
};

// What the answer's head says about the file.
struct DownloadAnswer {
    std::uint64_t offset = 0;                  // the byte of the file the body starts at
    std::optional<std::uint64_t> stated_total; // what the server itself said
    std::optional<std::uint64_t> total;        // the stated total, else the listed size
};

struct DownloadProgress {
    std::uint64_t received = 0; // bytes the partial file now holds
    DownloadAnswer const& answer;
    std::chrono::steady_clock::duration receiving; // from the head's arrival to this piece
};

struct DownloadedFile {
    std::string sha256; // computed, 64 lower-case hexadecimal digits
    bool verified = false;
    std::uint64_t bytes = 0;
    std::uint64_t resumed_from = 0;
    std::chrono::steady_clock::duration receiving{}; // from the head's arrival to the rename
};

struct DownloadHooks {
    // After the head, before the partial file is opened; a failure ends the download as Refused.
    std::function<core::Status(DownloadAnswer const&)> on_answer;
    // After each piece is written.
    std::function<void(DownloadProgress const&)> on_progress;
    // Before the digest of a whole body is taken, or once a body that ended short proved whole by it.
    std::function<void()> on_verifying;
    // Once the file is judged whole, before it takes its destination's name: what must stand beside it
    // first (a model's record), so that no moment shows the file without it. A failure ends the download
    // as Refused and keeps the partial file. `receiving` is not yet set.
    std::function<core::Status(DownloadedFile const&)> before_move;
};

enum class DownloadFailureKind {
    Cancelled,    // the flag was raised
    NotStarted,   // the request could not be started
    Unreachable,  // the request failed before an answer (cause: the client's text)
    NoAnswer,     // no answer within the stall limit
    Stalled,      // no data within the stall limit once the body flowed
    Broken,       // the connection failed during the body (cause: the client's text)
    Disconnected, // the reader ended without a last event
    TooLarge,     // the body would have taken the file past the size limit; the partial file is removed
    ShortBody,    // the body ended short and the digest did not prove it whole; the partial file stays
    Mismatch,     // the whole file's digest is another; the partial file is removed
    Refused,      // on_answer refused (cause: its failure)
    FileFailed,   // the partial file could not be made, written, flushed, hashed or moved
};

enum class FileStep { Create, Continue, Write, Flush, Hash, Move };

struct DownloadFailure {
    DownloadFailureKind kind = DownloadFailureKind::Unreachable;
    core::CoreError cause;            // the client's, the system's or on_answer's failure; empty text otherwise
    bool answered = false;            // the head had arrived
    FileStep step = FileStep::Create; // FileFailed only
    std::optional<std::uint64_t> expected_size; // ShortBody: the size the file should have
    std::string actual_sha256;                  // Mismatch
};

using DownloadOutcome = std::expected<DownloadedFile, DownloadFailure>;

// A partial answer that starts elsewhere than asked, or a whole answer to a ranged request, starts the
// file again from its first byte (logged). `cancel` is read, never written.
[[nodiscard]] DownloadOutcome download_verified(std::shared_ptr<HttpAgent const> const& agent,
                                                VerifiedDownload const& download, std::atomic<bool> const& cancel,
                                                DownloadHooks const& hooks);

// The same routine for a small answer kept whole in memory, such as a manifest: no file and no digest, so
// only `url`, `size_limit`, `reader_thread`, `name`, `stall_timeout` and `piece_wait` are read, and the
// failures are those before the body or while it comes (TooLarge once the body passes the limit).
[[nodiscard]] std::expected<std::string, DownloadFailure>
download_to_memory(std::shared_ptr<HttpAgent const> const& agent, VerifiedDownload const& download,
                   std::atomic<bool> const& cancel, DownloadHooks const& hooks = {});

} // namespace quelvarn::net
