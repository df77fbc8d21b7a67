/*
 * Opens model downloads over HTTP, with resume, as DownloadBody objects. hub_open_download returns
 * a function that starts a transfer for a URL and byte offset, waits up to head_limit for the
 * response head, and checks that a partial answer begins where it asked. It then hands the
 * transfer to a HubBody, whose read() serves the body in pieces. read() waits in short slices so
 * that abort() from another thread takes effect within about one slice.
 */
#include <voice/hub_download.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <models/http_agent.h>
#include <models/http_transfer.h>
#include <models/response_total.h>

namespace quelvarn::voice {

namespace {

namespace transfer_event = models::transfer_event;

// Thread name passed to HttpTransfer::start for the transfer's reader.
constexpr char const* kReaderThread = "quelvarn-speech-download";
// How long one read waits before it looks at the abort flag again.
constexpr std::chrono::milliseconds kAbortCheck{100};

// The transfer is created on the opening thread and then only used by the reader thread; abort()
// is the one call from elsewhere, and it only raises a flag.
class HubBody final : public DownloadBody {
public:
    HubBody(std::unique_ptr<models::HttpTransfer> transfer, std::uint64_t start)
        : m_transfer(std::move(transfer))
        , m_start(start) {}

    std::uint64_t start() const override { return m_start; }

    core::Result<std::size_t> read(std::span<char> buffer) override {
        // Loops until a held piece has unread bytes. The abort flag is checked before the end, so
        // after an abort even a finished body fails, and after End every later read returns 0.
        while (m_pending_at == m_pending.size()) {
            if (m_aborted.load(std::memory_order_acquire))
                return core::fail(core::CoreError::runtime("the download was stopped"));
            if (m_ended)
                return std::size_t{0};
            // A TimedOut event matches none of the branches, so the loop only rechecks the flag
            // and waits again.
            auto event = m_transfer->next(kAbortCheck);
            if (auto* piece = std::get_if<transfer_event::Piece>(&event)) {
                m_pending = std::move(piece->bytes);
                m_pending_at = 0;
            } else if (std::holds_alternative<transfer_event::End>(event)) {
                m_ended = true;
            } else if (auto* failed = std::get_if<transfer_event::Failed>(&event)) {
                return core::fail(core::CoreError::runtime(failed->cause));
            } else if (std::holds_alternative<transfer_event::Disconnected>(event)) {
                return core::fail(core::CoreError::runtime("the connection ended without the rest of the file"));
            }
        }
        // Copies as much of the held piece as fits. A 10000-byte piece read into a 4096-byte
        // buffer comes out as 4096, 4096 and 1808.
        auto const count = std::min(buffer.size(), m_pending.size() - m_pending_at);
        std::memcpy(buffer.data(), m_pending.data() + m_pending_at, count);
        m_pending_at += count;
        return count;
    }

    // The release store pairs with the acquire load in read.
    void abort() override { m_aborted.store(true, std::memory_order_release); }

private:
    std::unique_ptr<models::HttpTransfer> m_transfer;
    std::uint64_t m_start;
    std::atomic<bool> m_aborted{false};
    std::string m_pending;
    std::size_t m_pending_at = 0;
    bool m_ended = false;
};

// Where the answer's body begins in the file: the asked offset for a partial answer from there, 0 for
// the whole file; a partial answer from anywhere else cannot be used.
core::Result<std::uint64_t> body_start(models::HttpResponseHead const& head, std::uint64_t offset) {
    // A 200 answer to a range request carries the whole file, so start() reports 0.
    if (offset == 0 || head.status != 206)
        return 0;
    // Example: a request from 5000 answered with "bytes 5000-9999/10000" is accepted; a range that
    // starts anywhere else fails.
    if (models::content_range_start(head.header("content-range")) != offset)
        return core::fail(core::CoreError::runtime("the server answered with another part of the file"));
    return offset;
}

core::Result<std::unique_ptr<DownloadBody>> open_body(std::string const& url, std::uint64_t offset,
                                                      std::chrono::milliseconds head_limit) {
    models::HttpRequest request{url, {}};
    // The open-ended range asks for everything from offset onwards; offset 0 sends no range
    // header.
    if (offset > 0)
        request.headers.push_back({"range", fmt::format("bytes={}-", offset)});
    auto transfer = TRY(models::HttpTransfer::start(models::http_agent(), std::move(request), kReaderThread));
    auto const began = std::chrono::steady_clock::now();
    for (;;) {
        // Each wait uses only the time left of head_limit, so repeated timeouts from next never
        // stretch the overall limit.
        auto const left = head_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began);
        if (left <= std::chrono::milliseconds::zero())
            return core::fail(core::CoreError::runtime(fmt::format(
                "no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(head_limit).count())));
        auto event = transfer->next(left);
        if (auto* head = std::get_if<transfer_event::Head>(&event)) {
            auto start = TRY(body_start(head->head, offset));
            return std::unique_ptr<DownloadBody>(std::make_unique<HubBody>(std::move(transfer), start));
        }
        if (auto* failed = std::get_if<transfer_event::Failed>(&event))
            return core::fail(core::CoreError::runtime(failed->cause));
        // Only TimedOut loops back to recheck the limit; any other event before the head is an
        // error.
        if (!std::holds_alternative<transfer_event::TimedOut>(event))
            return core::fail(core::CoreError::runtime("the connection ended before the server answered"));
    }
}

} // namespace

OpenDownload hub_open_download(std::chrono::milliseconds head_limit) {
    // head_limit is captured by value, so every call of the returned function uses the same limit.
    return [head_limit](std::string const& url, std::uint64_t offset) { return open_body(url, offset, head_limit); };
}

} // namespace quelvarn::voice
