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
#include <models/growing_file_digest.h>
#include <models/http_transfer.h>
#include <models/model_store.h>
#include <models/response_total.h>

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "quelvarn_models::download";

// What every attempt of one download shares.
struct Download {
    std::shared_ptr<HttpAgent const> const& agent;
    ModelDescriptor const& descriptor;
    fs::path const& folder;
    std::atomic<bool> const& cancel;
    DownloadOptions const& options;
    DownloadCallback const& on_state;

    std::string const& id() const { return descriptor.id; }
    bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
    std::chrono::milliseconds stall_timeout() const { return options.stall_timeout.value_or(kDefaultStallTimeout); }
    void report(DownloadState const& state) const {
        if (on_state)
            on_state(state);
    }
};

struct Files {
    fs::path weights;
    fs::path partial;
    fs::path marker;
};

// An answer whose head has arrived; the body follows on the transfer.
struct Response {
    std::unique_ptr<HttpTransfer> transfer;
    std::uint64_t offset = 0;                  // 0: the partial file is written from its start
    std::optional<std::uint64_t> stated_total; // what the server itself said
    std::optional<std::uint64_t> total;        // the stated total, else the descriptor's size
};

CoreError cancelled_error(Download const& download) {
    download.report(download_state::Cancelled{});
    return CoreError::runtime(fmt::format("the download of {} was cancelled", download.id()));
}

CoreError stall_error(Download const& download) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(download.stall_timeout()).count();
    return CoreError::unreachable(
        fmt::format("download of {}: {} ({} s without data)", download.id(), "the connection stalled", seconds));
}

CoreError file_error(std::string_view action, fs::path const& path, std::string_view cause) {
    return CoreError::io(fmt::format("cannot {} {}: {}", action, path.string(), cause));
}

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(core::unix_now(), 0));
}

std::optional<std::string_view> optional_view(std::optional<std::string> const& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The marker names this very download: same address, same expected digest, and the partial file is
// still short of the total it recorded.
bool marker_matches(Download const& download, Files const& files, std::uint64_t partial_size) {
    auto text = core::read_file(files.marker);
    if (!text || !core::is_valid_utf8(*text))
        return false;
    auto marker = read_partial_marker(*text);
    if (!marker)
        return false;
    return marker->url == *download.descriptor.download_url && marker->sha256 == download.descriptor.sha256 &&
           !(marker->total_bytes && partial_size >= *marker->total_bytes);
}

// The size of a partial file that this download will resume, else 0; changes nothing.
std::uint64_t resumable_bytes(Download const& download, Files const& files) {
    struct stat metadata {};
    if (download.options.restart || ::stat(files.partial.c_str(), &metadata) != 0)
        return 0;
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    return size > 0 && marker_matches(download, files, size) ? size : 0;
}

// The offset to resume from; 0 after clearing what cannot be resumed.
Result<std::uint64_t> decide_partial(Download const& download, Files const& files, std::uint64_t resumable) {
    if (resumable > 0)
        return resumable;
    struct stat metadata {};
    if (download.options.restart || ::stat(files.partial.c_str(), &metadata) == 0)
        TRY_VOID(remove_partial_download(download.folder, download.id()));
    return 0;
}

// Waits for the head of the answer, minding the cancel flag and the stall limit meanwhile, so a server
// that accepts and never answers cannot hold the download.
Result<HttpResponseHead> wait_for_head(Download const& download, HttpTransfer& transfer, std::string const& url) {
    auto const began = Clock::now();
    for (;;) {
        if (download.cancelled())
            return core::fail(cancelled_error(download));
        auto event = transfer.next(kDownloadPieceWait);
        if (auto* head = std::get_if<transfer_event::Head>(&event))
            return std::move(head->head);
        if (auto* failed = std::get_if<transfer_event::Failed>(&event))
            return core::fail(CoreError::unreachable(fmt::format("cannot reach {}: {}", url, failed->cause)));
        if (std::holds_alternative<transfer_event::TimedOut>(event)) {
            if (Clock::now() - began >= download.stall_timeout())
                return core::fail(stall_error(download));
            continue;
        }
        return core::fail(CoreError::io(fmt::format("download of {} ended unexpectedly", download.id())));
    }
}

Result<std::unique_ptr<HttpTransfer>> request(Download const& download, std::string const& url, std::uint64_t offset) {
    HttpRequest request{url, {}};
    if (offset > 0)
        request.headers.push_back({"range", fmt::format("bytes={}-", offset)});
    auto transfer = HttpTransfer::start(download.agent, std::move(request), std::string(kDownloadReaderThread));
    if (!transfer)
        return core::fail(CoreError::io(fmt::format("cannot start the download: {}", transfer.error().text)));
    return std::move(*transfer);
}

// Requests the file (ranged on a resume) and reads what the answer says about the total.
Result<Response> open_response(Download const& download, std::string const& url, std::uint64_t offset) {
    for (;;) {
        Response response{TRY(request(download, url, offset)), offset, {}, {}};
        auto head = TRY(wait_for_head(download, *response.transfer, url));
        if (offset > 0 && head.status == 206) {
            auto range = head.header("content-range");
            auto start = content_range_start(range);
            if (start && *start != offset) {
                // Appending those bytes would corrupt the file: start over from byte 0.
                core::log_info(kLogTarget, "the server answered with another range; starting the download again",
                               {{"model", download.id()}});
                response.transfer.reset();
                TRY_VOID(remove_partial_download(download.folder, download.id()));
                offset = 0;
                continue;
            }
            response.stated_total = total_from_content_range(range);
        } else {
            if (offset > 0) {
                core::log_info(kLogTarget, "the server does not support resuming; starting the download again",
                               {{"model", download.id()}});
                response.offset = 0;
            }
            response.stated_total = total_from_content_length(head.header("content-length"));
        }
        response.total = response.stated_total ? response.stated_total : download.descriptor.file_size_bytes;
        return response;
    }
}

// The size the finished file must have: the larger of what the server stated and what the descriptor
// lists, either of which may be missing.
std::optional<std::uint64_t> expected_size(Response const& response, ModelDescriptor const& descriptor) {
    auto const& stated = response.stated_total;
    auto const& listed = descriptor.file_size_bytes;
    if (stated && listed)
        return std::max(*stated, *listed);
    return stated ? stated : listed;
}

core::Status write_marker(Download const& download, Files const& files, std::optional<std::uint64_t> total) {
    PartialMarker marker{*download.descriptor.download_url, total, download.descriptor.sha256, unix_seconds()};
    auto fd = core::open_fd(files.marker, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    auto written = fd ? core::write_all(fd->get(), partial_marker_text(marker)) : core::Status(core::fail(fd.error()));
    if (!written)
        return core::fail(
            CoreError::io(fmt::format("cannot record the download's progress: {}", written.error().text)));
    return {};
}

Result<core::UniqueFd> open_partial(Files const& files, std::uint64_t offset) {
    if (offset > 0) {
        auto fd = core::open_fd(files.partial, O_WRONLY | O_APPEND);
        if (!fd)
            return core::fail(file_error("continue", files.partial, fd.error().text));
        return std::move(*fd);
    }
    auto fd = core::open_fd(files.partial, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd)
        return core::fail(file_error("create", files.partial, fd.error().text));
    return std::move(*fd);
}

// Writes the body into the partial file; the count of bytes the file then holds.
Result<std::uint64_t> receive_body(Download const& download, Files const& files, Response& response,
                                   core::UniqueFd& file, GrowingFileDigest& digest) {
    auto const started = Clock::now();
    auto last_data = started;
    auto received = response.offset;
    auto last_reported = response.offset;
    for (;;) {
        if (download.cancelled()) {
            file.reset();
            return core::fail(cancelled_error(download));
        }
        auto event = response.transfer->next(kDownloadPieceWait);
        if (std::holds_alternative<transfer_event::TimedOut>(event)) {
            if (Clock::now() - last_data >= download.stall_timeout())
                return core::fail(stall_error(download));
            continue;
        }
        if (std::holds_alternative<transfer_event::End>(event))
            return received;
        if (auto* failed = std::get_if<transfer_event::Failed>(&event))
            return core::fail(
                CoreError::unreachable(fmt::format("download of {} failed: {}", download.id(), failed->cause)));
        auto* piece = std::get_if<transfer_event::Piece>(&event);
        if (!piece)
            return core::fail(CoreError::io(fmt::format("download of {} ended unexpectedly", download.id())));
        last_data = Clock::now();
        if (auto written = core::write_all(file.get(), piece->bytes); !written)
            return core::fail(file_error("write", files.partial, written.error().text));
        received += piece->bytes.size();
        digest.written(received);
        if (received > kDownloadSizeLimit) {
            file.reset();
            (void)remove_partial_download(download.folder, download.id());
            return core::fail(
                CoreError::invalid_input(fmt::format("the download of {} exceeded the size limit", download.id())));
        }
        if (received - last_reported >= kDownloadProgressStep) {
            auto seconds = std::max(std::chrono::duration<double>(last_data - started).count(), 0.001);
            download.report(download_state::Downloading{
                received, response.total,
                static_cast<std::uint64_t>(static_cast<double>(received - response.offset) / seconds)});
            last_reported = received;
        }
    }
}

// Syncs, verifies, moves the file into place and writes its sidecar. A body that ended short of the
// file is kept for a resume, as after a dropped connection: only its digest could still show it whole
// (a listed size can be wrong), and a mismatch must not cost the bytes already here.
Result<fs::path> finish(Download const& download, Files const& files, core::UniqueFd& file, GrowingFileDigest& digest,
                        bool short_body, std::optional<std::uint64_t> expected) {
    if (::fsync(file.get()) != 0)
        return core::fail(file_error("flush", files.partial, core::os_error_text(errno)));
    file.reset();
    if (!short_body)
        download.report(download_state::Verifying{});
    auto outcome = judge_digest(TRY(digest.finish()), optional_view(download.descriptor.sha256));
    if (short_body) {
        if (!std::holds_alternative<DigestVerified>(outcome)) {
            // The marker names the whole file, so that the next attempt resumes rather than starts over.
            (void)write_marker(download, files, expected);
            return core::fail(CoreError::io(fmt::format("download of {} ended unexpectedly", download.id())));
        }
        download.report(download_state::Verifying{});
    }
    if (auto const* mismatch = std::get_if<DigestMismatch>(&outcome)) {
        (void)remove_partial_download(download.folder, download.id());
        download.report(download_state::Failed{"invalid_input", "checksum mismatch"});
        return core::fail(CoreError::invalid_input(
            fmt::format("{} failed its integrity check: expected {}, got {}. The file was deleted.", download.id(),
                        mismatch->expected, mismatch->actual)));
    }
    if (::rename(files.partial.c_str(), files.weights.c_str()) != 0)
        return core::fail(file_error("move", files.partial, core::os_error_text(errno)));
    ::unlink(files.marker.c_str());
    TRY_VOID(write_sidecar(files.weights, download.descriptor, outcome));
    download.report(download_state::Done{});
    return files.weights;
}

Result<fs::path> run_attempt(Download const& download) {
    auto const& descriptor = download.descriptor;
    if (!descriptor.download_url)
        return core::fail(CoreError::unsupported(fmt::format("{} has no download url", download.id())));
    auto const& url = *descriptor.download_url;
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
    fs::create_directories(download.folder, created);
    if (created)
        return core::fail(file_error("create", download.folder, core::os_error_text(created)));
    auto offset = TRY(decide_partial(download, files, resumable));
    download.report(download_state::Queued{});

    auto response = TRY(open_response(download, url, offset));
    if (response.total) {
        if (*response.total > kDownloadSizeLimit)
            return core::fail(CoreError::invalid_input(
                fmt::format("{} claims to be {} bytes, which exceeds the limit", download.id(), *response.total)));
        TRY_VOID(disk_space_error(*response.total, response.offset, download.options.free_disk_bytes, download.id()));
    }
    TRY_VOID(write_marker(download, files, response.total));
    auto file = TRY(open_partial(files, response.offset));
    // The digest pass reads the file behind the writer, from its first byte (a resumed prefix included).
    GrowingFileDigest digest(files.partial);
    digest.written(response.offset);
    auto const started = Clock::now();
    auto received = TRY(receive_body(download, files, response, file, digest));
    response.transfer.reset();
    // Without a digest only the size can tell a cut body from a whole one.
    auto const expected = expected_size(response, descriptor);
    bool const short_body = (expected && received < *expected) ||
                            (!descriptor.sha256 && response.stated_total && received != *response.stated_total);
    auto installed = TRY(finish(download, files, file, digest, short_body, expected));
    core::log_info(kLogTarget, "model downloaded and verified",
                   {{"model", download.id()},
                    {"bytes", received},
                    {"resumed_from", response.offset},
                    {"seconds", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()}});
    return installed;
}

} // namespace

std::string_view download_state_name(DownloadState const& state) {
    static constexpr std::string_view kNames[] = {"queued", "downloading", "verifying", "done", "cancelled", "failed"};
    return kNames[state.index()];
}

Result<fs::path> download_model_file(std::shared_ptr<HttpAgent const> const& agent, ModelDescriptor const& descriptor,
                                     fs::path const& folder, std::atomic<bool> const& cancel,
                                     DownloadOptions const& options, DownloadCallback const& on_state) {
    Download const download{agent, descriptor, folder, cancel, options, on_state};
    for (unsigned attempt = 1;; ++attempt) {
        auto outcome = run_attempt(download);
        if (outcome || attempt >= kDownloadAttempts || download.cancelled() ||
            outcome.error().display().find("the connection stalled") == std::string::npos)
            return outcome;
        core::log_warn(kLogTarget, "download stalled; resuming", {{"model", descriptor.id}, {"attempt", attempt}});
    }
}

} // namespace quelvarn::models
