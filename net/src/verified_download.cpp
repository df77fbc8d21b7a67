#include <net/verified_download.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/text.h>
#include <net/growing_file_digest.h>
#include <net/http_transfer.h>
#include <net/network_failure.h>
#include <net/response_total.h>

#include "log_targets.h"

namespace quelvarn::net {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = DownloadFailureKind;
using Failure = std::unexpected<DownloadFailure>;

Failure failed(Kind kind, bool answered, std::string cause = {}, core::ErrorFields const& fields = {}) {
    auto error = core::CoreError::io(std::move(cause)).with_fields(fields);
    return Failure(DownloadFailure{kind, std::move(error), answered, FileStep::Create, {}, {}});
}

Failure file_failed(FileStep step, core::CoreError cause) {
    return Failure(DownloadFailure{Kind::FileFailed, std::move(cause), true, step, {}, {}});
}

// A hook of the caller said no.
Failure refused_by(core::CoreError cause) {
    return Failure(DownloadFailure{Kind::Refused, std::move(cause), true, FileStep::Create, {}, {}});
}

// One attempt's answer, its head in, its body still on the transfer.
struct Response {
    std::unique_ptr<HttpTransfer> transfer;
    DownloadAnswer answer;
};

struct Run {
    std::shared_ptr<HttpAgent const> const& agent;
    VerifiedDownload const& download;
    std::atomic<bool> const& cancel;
    DownloadHooks const& hooks;

    bool cancelled() const { return cancel.load(std::memory_order_relaxed); }

    template <typename... Limit> core::ErrorFields reason(std::string_view why, Limit... limit) const {
        return network_fields(why, download.url, limit...);
    }

    std::expected<std::unique_ptr<HttpTransfer>, DownloadFailure> request(std::uint64_t offset) const {
        HttpRequest request{download.url, {}};
        if (offset > 0)
            request.headers.push_back({"range", fmt::format("bytes={}-", offset)});
        auto transfer = HttpTransfer::start(agent, std::move(request), download.reader_thread);
        if (!transfer)
            return Failure(DownloadFailure{Kind::NotStarted, transfer.error(), false, FileStep::Create, {}, {}});
        return std::move(*transfer);
    }

    // Minds the cancel flag and the stall limit meanwhile, so that a server that accepts and never answers
    // cannot hold the download.
    std::expected<HttpResponseHead, DownloadFailure> wait_for_head(HttpTransfer& transfer) const {
        auto const began = Clock::now();
        for (;;) {
            if (cancelled())
                return failed(Kind::Cancelled, false);
            auto event = transfer.next(download.piece_wait);
            if (auto* head = std::get_if<transfer_event::Head>(&event))
                return std::move(head->head);
            if (auto* failure = std::get_if<transfer_event::Failed>(&event))
                return failed(Kind::Unreachable, false, failure->cause, failure->fields);
            if (!std::holds_alternative<transfer_event::TimedOut>(event))
                return failed(Kind::Disconnected, false, {}, reason(network_reason::kInterrupted));
            if (Clock::now() - began >= download.stall_timeout)
                return failed(Kind::NoAnswer, false, {}, reason(network_reason::kTimeout, download.stall_timeout));
        }
    }

    void start_over(std::string_view why) const {
        core::log_info(kDownloadLog, why, {{"model", download.name}});
        ::unlink(download.partial.c_str());
    }

    // Asks for the file (for the rest of it on a resume) and reads what the head says about the total.
    std::expected<Response, DownloadFailure> open(std::uint64_t offset) const {
        for (;;) {
            Response response{TRY(request(offset)), {offset, {}, {}}};
            auto head = TRY(wait_for_head(*response.transfer));
            if (offset > 0 && head.status == 206) {
                auto range = head.header("content-range");
                auto start = content_range_start(range);
                if (start && *start != offset) {
                    // Appending those bytes would corrupt the file.
                    response.transfer.reset();
                    start_over("the server answered with another range; starting the download again");
                    offset = 0;
                    continue;
                }
                response.answer.stated_total = total_from_content_range(range);
            } else {
                if (offset > 0) {
                    start_over("the server does not support resuming; starting the download again");
                    response.answer.offset = 0;
                }
                response.answer.stated_total = total_from_content_length(head.header("content-length"));
            }
            response.answer.total = response.answer.stated_total ? response.answer.stated_total : download.listed_size;
            return response;
        }
    }

    std::expected<core::UniqueFd, DownloadFailure> open_partial(std::uint64_t offset) const {
        auto const continuing = offset > 0;
        auto fd = continuing ? core::open_fd(download.partial, O_WRONLY | O_APPEND)
                             : core::open_fd(download.partial, O_WRONLY | O_CREAT | O_TRUNC, download.file_mode);
        if (!fd)
            return file_failed(continuing ? FileStep::Continue : FileStep::Create, fd.error());
        return std::move(*fd);
    }

    // Hands each piece of the body to `store` (which fails only as FileFailed); the count of bytes from
    // the file's first byte to the body's end. A piece that would pass the size limit ends the body
    // unstored, and `store` is not asked again.
    template <typename Store>
    std::expected<std::uint64_t, DownloadFailure> receive(Response& response, Store&& store,
                                                          Clock::time_point began) const {
        auto received = response.answer.offset;
        auto last_data = Clock::now();
        for (;;) {
            if (cancelled())
                return failed(Kind::Cancelled, true);
            auto event = response.transfer->next(download.piece_wait);
            if (std::holds_alternative<transfer_event::TimedOut>(event)) {
                if (Clock::now() - last_data >= download.stall_timeout)
                    return failed(Kind::Stalled, true, {}, reason(network_reason::kStalled, download.stall_timeout));
                continue;
            }
            if (std::holds_alternative<transfer_event::End>(event))
                return received;
            if (auto* failure = std::get_if<transfer_event::Failed>(&event))
                return failed(Kind::Broken, true, failure->cause, failure->fields);
            auto* piece = std::get_if<transfer_event::Piece>(&event);
            if (!piece)
                return failed(Kind::Disconnected, true, {}, reason(network_reason::kInterrupted));
            last_data = Clock::now();
            // A bad server or proxy must not fill the disk (or the memory) before the digest can tell.
            if (piece->bytes.size() > download.size_limit - std::min(received, download.size_limit))
                return failed(Kind::TooLarge, true);
            auto const size = piece->bytes.size();
            TRY_VOID(store(std::string_view(piece->bytes)));
            response.transfer->recycle(std::move(piece->bytes));
            received += size;
            if (hooks.on_progress)
                hooks.on_progress(DownloadProgress{received, response.answer, last_data - began});
        }
    }

    // Writes the body into the partial file, feeding the digest pass behind it.
    std::expected<std::uint64_t, DownloadFailure> receive_into_file(Response& response, core::UniqueFd& file,
                                                                    GrowingFileDigest& digest,
                                                                    Clock::time_point began) const {
        auto written_so_far = response.answer.offset;
        auto store = [&](std::string_view bytes) -> std::expected<void, DownloadFailure> {
            if (auto written = core::write_all(file.get(), bytes); !written)
                return file_failed(FileStep::Write, written.error());
            written_so_far += bytes.size();
            digest.written(written_so_far);
            return {};
        };
        auto received = receive(response, store, began);
        if (!received && received.error().kind == Kind::TooLarge) {
            file.reset();
            ::unlink(download.partial.c_str());
        }
        return received;
    }

    // The size the finished file must have: the larger of what the server stated and what the caller
    // listed, either of which may be missing.
    std::optional<std::uint64_t> expected_size(DownloadAnswer const& answer) const {
        auto const& stated = answer.stated_total;
        auto const& listed = download.listed_size;
        if (stated && listed)
            return std::max(*stated, *listed);
        return stated ? stated : listed;
    }

    void verifying() const {
        if (hooks.on_verifying)
            hooks.on_verifying();
    }

    // Syncs, checks the digest and moves the file into place. A body that ended short of the file is
    // kept for a resume, as after a dropped connection: only its digest could still show it whole (a
    // listed size can be wrong), and a mismatch must not cost the bytes already here.
    DownloadOutcome finish(core::UniqueFd& file, GrowingFileDigest& digest, DownloadAnswer const& answer,
                           std::uint64_t received, Clock::time_point began) const {
        // Without a digest only the size can tell a cut body from a whole one.
        auto const expected = expected_size(answer);
        bool const short_body = (expected && received < *expected) ||
                                (!download.sha256 && answer.stated_total && received != *answer.stated_total);
        if (::fsync(file.get()) != 0)
            return file_failed(FileStep::Flush, core::last_os_error());
        file.reset();
        if (!short_body)
            verifying();
        auto actual = digest.finish();
        if (!actual)
            return file_failed(FileStep::Hash, actual.error());
        bool const verified = download.sha256 && core::equal_ignoring_ascii_case(*download.sha256, *actual);
        if (short_body) {
            if (!verified) {
                auto cut = failed(Kind::ShortBody, true, {}, reason(network_reason::kInterrupted));
                cut.error().expected_size = expected;
                return cut;
            }
            verifying();
        }
        if (download.sha256 && !verified) {
            ::unlink(download.partial.c_str());
            return Failure(DownloadFailure{Kind::Mismatch, {}, true, FileStep::Create, {}, std::move(*actual)});
        }
        DownloadedFile whole{std::move(*actual), verified, received, answer.offset, {}};
        if (hooks.before_move)
            if (auto refused = hooks.before_move(whole); !refused)
                return refused_by(refused.error());
        if (::rename(download.partial.c_str(), download.destination.c_str()) != 0)
            return file_failed(FileStep::Move, core::last_os_error());
        whole.receiving = Clock::now() - began;
        return whole;
    }

    DownloadOutcome run() const {
        auto response = TRY(open(download.resume_from));
        auto const began = Clock::now();
        if (hooks.on_answer)
            if (auto refused = hooks.on_answer(response.answer); !refused)
                return refused_by(refused.error());
        auto file = TRY(open_partial(response.answer.offset));
        // The digest pass reads the file behind the writer, from its first byte (a resumed prefix included).
        GrowingFileDigest digest(download.partial);
        digest.written(response.answer.offset);
        auto received = TRY(receive_into_file(response, file, digest, began));
        response.transfer.reset();
        return finish(file, digest, response.answer, received, began);
    }

    std::expected<std::string, DownloadFailure> run_to_memory() const {
        auto response = TRY(open(0));
        if (hooks.on_answer)
            if (auto refused = hooks.on_answer(response.answer); !refused)
                return refused_by(refused.error());
        std::string body;
        auto store = [&](std::string_view bytes) -> std::expected<void, DownloadFailure> {
            body += bytes;
            return {};
        };
        TRY_VOID(receive(response, store, Clock::now()));
        return body;
    }
};

} // namespace

DownloadOutcome download_verified(std::shared_ptr<HttpAgent const> const& agent, VerifiedDownload const& download,
                                  std::atomic<bool> const& cancel, DownloadHooks const& hooks) {
    return Run{agent, download, cancel, hooks}.run();
}

std::expected<std::string, DownloadFailure> download_to_memory(std::shared_ptr<HttpAgent const> const& agent,
                                                               VerifiedDownload const& download,
                                                               std::atomic<bool> const& cancel,
                                                               DownloadHooks const& hooks) {
    return Run{agent, download, cancel, hooks}.run_to_memory();
}

} // namespace quelvarn::net
