/*
 * Downloads one model's weights file over https, resuming partial files, verifying the result and
 * retrying stalls. download_model_file runs run_attempt in a loop. Each attempt derives the
 * weights, partial and marker paths, decides from the marker whether an existing partial file can
 * be resumed, and passes a net::VerifiedDownload request to net::download_verified. Hooks check
 * the server's answer and write the marker before any byte is written, report progress, and write
 * the sidecar record before the finished file is moved into place. failure_error turns each
 * transfer failure into a model-level error and removes or rewrites leftover files depending on
 * the failure kind.
 */
#include <models/download.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <net/verified_download.h>

#include "log_targets.h"

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

namespace {

// What every attempt of one download shares.
struct Download {
    // Every member is a reference, so a Download must not outlive the download_model_file
    // arguments it is built from.
    std::shared_ptr<net::HttpAgent const> const& agent;
    ModelDescriptor const& descriptor;
    fs::path const& folder;
    std::atomic<bool> const& cancel;
    DownloadOptions const& options;
    DownloadCallback const& on_state;

    std::string const& id() const { return descriptor.id; }
    // A relaxed load is enough here because the flag is only polled as a yes/no stop request and
    // no other data is published through it.
    bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
    std::chrono::milliseconds stall_timeout() const { return options.stall_timeout.value_or(kDefaultStallTimeout); }
    // on_state may be empty, and then states are silently dropped.
    void report(DownloadState const& state) const {
        if (on_state)
            on_state(state);
    }
};

// The three paths of one attempt: the final weights file, the partial file that bytes are written
// into, and the marker beside the partial that records what it belongs to.
struct Files {
    fs::path weights;
    fs::path partial;
    fs::path marker;
};

// Reporting Cancelled here means every path that returns this error has already told the callback.
CoreError cancelled_error(Download const& download) {
    download.report(download_state::Cancelled{});
    return CoreError::runtime(fmt::format("the download of {} was cancelled", download.id()));
}

// download_model_file searches for the phrase "the connection stalled" in this message to decide
// whether to retry, so rewording it ends the retries. The timeout is shown in whole seconds, e.g.
// 90000 ms is shown as 90 s.
CoreError stall_error(Download const& download, core::ErrorFields const& fields) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(download.stall_timeout()).count();
    return CoreError::unreachable(
               fmt::format("download of {}: {} ({} s without data)", download.id(), "the connection stalled", seconds))
        .with_fields(fields);
}

CoreError file_error(std::string_view action, fs::path const& path, std::string_view cause) {
    return CoreError::io(fmt::format("cannot {} {}: {}", action, path.string(), cause));
}

std::uint64_t unix_seconds() {
    // A clock reading before the epoch is clamped to 0 instead of wrapping to a huge unsigned
    // value.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(core::unix_now(), 0));
}

std::optional<std::string_view> optional_view(std::optional<std::string> const& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The marker names this very download: same address, same expected digest, and the partial file is
// still short of the total it recorded.
bool marker_matches(Download const& download, Files const& files, std::uint64_t partial_size) {
    auto text = core::read_file(files.marker);
    // A marker that cannot be read or is not valid UTF-8 counts as no match, not as an error.
    if (!text || !core::is_valid_utf8(*text))
        return false;
    auto marker = read_partial_marker(*text);
    if (!marker)
        return false;
    // If the partial has already reached or passed the recorded total, it is not resumed: a total
    // of 1000 with a 1000-byte partial fails. A marker with no total only needs the address and
    // digest to match.
    return marker->url == *download.descriptor.download_url && marker->sha256 == download.descriptor.sha256 &&
           !(marker->total_bytes && partial_size >= *marker->total_bytes);
}

// The size of a partial file that this download will resume, else 0; changes nothing.
std::uint64_t resumable_bytes(Download const& download, Files const& files) {
    struct stat metadata {};
    // With restart set, nothing is resumed, whatever the marker says.
    if (download.options.restart || ::stat(files.partial.c_str(), &metadata) != 0)
        return 0;
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    // An empty partial file is never resumed, so the marker is only read when there are bytes
    // worth keeping.
    return size > 0 && marker_matches(download, files, size) ? size : 0;
}

// The offset to resume from; 0 after clearing what cannot be resumed.
Result<std::uint64_t> decide_partial(Download const& download, Files const& files, std::uint64_t resumable) {
    if (resumable > 0)
        return resumable;
    struct stat metadata {};
    // Leftovers are removed when restart is asked for or when a partial file exists that
    // resumable_bytes rejected. A removal failure ends the attempt.
    if (download.options.restart || ::stat(files.partial.c_str(), &metadata) == 0)
        TRY_VOID(remove_partial_download(download.folder, download.id()));
    return 0;
}

core::Status write_marker(Download const& download, Files const& files, std::optional<std::uint64_t> total) {
    // The marker records the address, the total if the server gave one, the expected digest and
    // the current time. O_TRUNC replaces any older marker completely.
    PartialMarker marker{*download.descriptor.download_url, total, download.descriptor.sha256, unix_seconds()};
    auto fd = core::open_fd(files.marker, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // A failed open is folded into the same status as a failed write, so both produce one error
    // message.
    auto written = fd ? core::write_all(fd->get(), partial_marker_text(marker)) : core::Status(core::fail(fd.error()));
    if (!written)
        return core::fail(
            CoreError::io(fmt::format("cannot record the download's progress: {}", written.error().text)));
    return {};
}

// The checks on what the answer says, before a byte of it is written: the size limit, the room for the
// rest, and the marker that lets a later run resume.
core::Status accept_answer(Download const& download, Files const& files, net::DownloadAnswer const& answer) {
    if (answer.total) {
        // The announced total is checked against the size limit before the space check, so an
        // oversized file fails as invalid input rather than as lack of room.
        if (*answer.total > kDownloadSizeLimit)
            return core::fail(CoreError::invalid_input(
                fmt::format("{} claims to be {} bytes, which exceeds the limit", download.id(), *answer.total)));
        TRY_VOID(disk_space_error(*answer.total, answer.offset, download.options.free_disk_bytes, download.id()));
    }
    // With no announced total, a marker is still written without a total, so a later run can
    // resume.
    return write_marker(download, files, answer.total);
}

// Progress every 2 MiB, with the rate since the body began.
class ProgressReport {
public:
    explicit ProgressReport(Download const& download)
        : m_download(download) {}

    void operator()(net::DownloadProgress const& progress) {
        auto const offset = progress.answer.offset;
        // The first callback starts counting at the resume offset. Otherwise a resumed download
        // would report at once, because received already includes the earlier bytes.
        if (!m_last)
            m_last = offset;
        // received is an absolute position, so the step is measured from the last reported
        // position.
        if (progress.received - *m_last < kDownloadProgressStep)
            return;
        // The rate counts only this run's bytes (received minus the resume offset) over the
        // receiving time, floored at a millisecond. For example, 10 MiB received from a 4 MiB
        // offset over 2 s gives 3 MiB/s.
        auto seconds = std::max(std::chrono::duration<double>(progress.receiving).count(), 0.001);
        m_download.report(download_state::Downloading{
            progress.received, progress.answer.total,
            static_cast<std::uint64_t>(static_cast<double>(progress.received - offset) / seconds)});
        m_last = progress.received;
    }

private:
    Download const& m_download;
    std::optional<std::uint64_t> m_last;
};

// The model's words for what ended the download, with what it leaves behind.
CoreError failure_error(Download const& download, Files const& files, net::DownloadFailure const& failure) {
    using Kind = net::DownloadFailureKind;
    auto const& url = *download.descriptor.download_url;
    auto const& cause = failure.cause.text;
    // Why the server gave no usable answer, for the page to word (network_failure.h).
    auto const& why = failure.cause.fields;
    // Each failure kind maps to one error. Only FileFailed falls through to the step switch below.
    switch (failure.kind) {
    case Kind::Cancelled:
        return cancelled_error(download);
    case Kind::NotStarted:
        return CoreError::io(fmt::format("cannot start the download: {}", cause));
    case Kind::Unreachable:
        return CoreError::unreachable(fmt::format("cannot reach {}: {}", url, cause)).with_fields(why);
    case Kind::NoAnswer:
    case Kind::Stalled:
        return stall_error(download, why);
    case Kind::Broken:
        return CoreError::unreachable(fmt::format("download of {} failed: {}", download.id(), cause)).with_fields(why);
    case Kind::Disconnected:
        return CoreError::io(fmt::format("download of {} ended unexpectedly", download.id())).with_fields(why);
    // An oversized partial file is of no use, so it is removed, and the result of the removal is
    // ignored.
    case Kind::TooLarge:
        (void)remove_partial_download(download.folder, download.id());
        return CoreError::invalid_input(fmt::format("the download of {} exceeded the size limit", download.id()));
    case Kind::ShortBody:
        // The marker names the whole file, so that the next attempt resumes rather than starts over.
        (void)write_marker(download, files, failure.expected_size);
        return CoreError::io(fmt::format("download of {} ended unexpectedly", download.id())).with_fields(why);
    // A file with the wrong digest is deleted, and Failed is reported here before the error is
    // returned. The checksum fields are attached to both.
    case Kind::Mismatch:
        (void)remove_partial_download(download.folder, download.id());
        download.report(download_state::Failed{"invalid_input", "checksum mismatch", 0, checksum_mismatch_fields()});
        return CoreError::invalid_input(
                   fmt::format("{} failed its integrity check: expected {}, got {}. The file was deleted.",
                               download.id(), *download.descriptor.sha256, failure.actual_sha256))
            .with_fields(checksum_mismatch_fields());
    // The cause is passed through unchanged.
    case Kind::Refused:
        return failure.cause;
    case Kind::FileFailed:
        break;
    }
    // For file failures, the step chooses the verb in the message. Every step's message names the
    // partial file.
    switch (failure.step) {
    case net::FileStep::Create:
        return file_error("create", files.partial, cause);
    case net::FileStep::Continue:
        return file_error("continue", files.partial, cause);
    case net::FileStep::Write:
        return file_error("write", files.partial, cause);
    case net::FileStep::Flush:
        return file_error("flush", files.partial, cause);
    case net::FileStep::Move:
        // The record written for the file that did not arrive describes no model.
        remove_sidecar_without_model(files.weights);
        return file_error("move", files.partial, cause);
    // A Hash step, or any step not listed, returns the transfer's own cause.
    case net::FileStep::Hash:
        break;
    }
    return failure.cause;
}

Result<fs::path> run_attempt(Download const& download) {
    // A cancel set before the attempt starts returns before any file or network work is done.
    if (download.cancelled())
        return core::fail(cancelled_error(download));
    auto const& descriptor = download.descriptor;
    if (!descriptor.download_url)
        return core::fail(CoreError::unsupported(fmt::format("{} has no download url", download.id())));
    auto const& url = *descriptor.download_url;
    // Only https addresses are accepted. The prefix check is case-sensitive, so an upper-case
    // scheme is refused as well.
    if (!url.starts_with("https://"))
        return core::fail(
            CoreError::invalid_input(fmt::format("refusing to download {} over a non-https url", download.id())));
    Files files;
    files.weights = TRY(model_file_path(download.folder, download.id()));
    files.partial = partial_path(files.weights);
    files.marker = marker_path(files.partial);
    // Only the bytes still missing need room: a resume after a full disk must not wait for the whole size.
    auto const resumable = resumable_bytes(download, files);
    if (descriptor.file_size_bytes)
        TRY_VOID(
            disk_space_error(*descriptor.file_size_bytes, resumable, download.options.free_disk_bytes, download.id()));
    std::error_code created;
    // The error_code overload keeps filesystem failures from throwing, and an existing folder is
    // not an error.
    fs::create_directories(download.folder, created);
    if (created)
        return core::fail(file_error("create", download.folder, core::os_error_text(created)));
    // The partial cleanup comes after the space check, so a failed check leaves a resumable
    // partial in place.
    auto offset = TRY(decide_partial(download, files, resumable));
    download.report(download_state::Queued{});

    // The digest may be absent. listed_size is the catalog's figure, which the file judged whole
    // may differ from.
    net::VerifiedDownload request{
        .url = url,
        .sha256 = descriptor.sha256,
        .listed_size = descriptor.file_size_bytes,
        .size_limit = kDownloadSizeLimit,
        .partial = files.partial,
        .destination = files.weights,
        .resume_from = offset,
        .reader_thread = std::string(kDownloadReaderThread),
        .name = download.id(),
        .stall_timeout = download.stall_timeout(),
        .piece_wait = kDownloadPieceWait,
    };
    ProgressReport progress(download);
    // Each hook's status or effect belongs to this attempt: on_answer returns accept_answer's
    // status to the transfer, and on_progress feeds the one ProgressReport.
    net::DownloadHooks hooks{
        .on_answer = [&](net::DownloadAnswer const& answer) { return accept_answer(download, files, answer); },
        .on_progress = [&](net::DownloadProgress const& state) { progress(state); },
        .on_verifying = [&] { download.report(download_state::Verifying{}); },
        // The record first: a model file never carries its name without it. It records the size of the
        // file judged whole, which a listed size may not be, since any other size is a damaged model.
        .before_move =
            [&](net::DownloadedFile const& whole) {
                // The copy leaves the caller's descriptor untouched while the recorded size is
                // replaced by the bytes actually received.
                auto recorded = descriptor;
                recorded.file_size_bytes = whole.bytes;
                return write_sidecar(files.weights, recorded,
                                     judge_digest(whole.sha256, optional_view(descriptor.sha256)));
            },
    };
    auto downloaded = net::download_verified(download.agent, request, download.cancel, hooks);
    if (!downloaded)
        return core::fail(failure_error(download, files, downloaded.error()));
    ::unlink(files.marker.c_str());
    // Done is reported after the marker has been unlinked, and the unlink result is not checked
    // because the weights are already in place.
    download.report(download_state::Done{});
    core::log_info(kDownloadLog, "model downloaded and verified",
                   {{"model", download.id()},
                    {"bytes", downloaded->bytes},
                    {"resumed_from", downloaded->resumed_from},
                    {"seconds", std::chrono::duration_cast<std::chrono::seconds>(downloaded->receiving).count()}});
    return files.weights;
}

} // namespace

std::string_view download_state_name(DownloadState const& state) {
    // Indexed by the DownloadState alternative index, so these names must stay in the order the
    // alternatives are declared.
    static constexpr std::string_view kNames[] = {"queued", "downloading", "verifying", "done", "cancelled", "failed"};
    return kNames[state.index()];
}

Result<fs::path> download_model_file(std::shared_ptr<net::HttpAgent const> const& agent,
                                     ModelDescriptor const& descriptor, fs::path const& folder,
                                     std::atomic<bool> const& cancel, DownloadOptions const& options,
                                     DownloadCallback const& on_state) {
    Download const download{agent, descriptor, folder, cancel, options, on_state};
    // Attempts are counted from 1. The loop stops on success, on cancellation, after
    // kDownloadAttempts tries, or on any error that is not a stall.
    for (unsigned attempt = 1;; ++attempt) {
        auto outcome = run_attempt(download);
        // Only an error whose displayed text contains stall_error's phrase is retried. Each retry
        // resumes from the partial file that the stalled attempt left behind.
        if (outcome || attempt >= kDownloadAttempts || download.cancelled() ||
            outcome.error().display().find("the connection stalled") == std::string::npos)
            return outcome;
        core::log_warn(kDownloadLog, "download stalled; resuming", {{"model", descriptor.id}, {"attempt", attempt}});
    }
}

} // namespace quelvarn::models
