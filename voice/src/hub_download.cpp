#include <voice/hub_download.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <models/http_agent.h>
#include <models/http_transfer.h>

namespace quelvarn::voice {

namespace {

namespace transfer_event = models::transfer_event;

constexpr char const* kReaderThread = "quelvarn-speech-download";
// How long one read waits before it looks at the abort flag again.
constexpr std::chrono::milliseconds kAbortCheck{100};

// The transfer is created on the opening thread and then only used by the reader thread; abort()
// is the one call from elsewhere, and it only raises a flag.
class HubBody final : public DownloadBody {
public:
    explicit HubBody(std::unique_ptr<models::HttpTransfer> transfer)
        : m_transfer(std::move(transfer)) {}

    core::Result<std::size_t> read(std::span<char> buffer) override {
        while (m_pending_at == m_pending.size()) {
            if (m_aborted.load(std::memory_order_acquire))
                return core::fail(core::CoreError::runtime("the download was stopped"));
            if (m_ended)
                return std::size_t{0};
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
        auto const count = std::min(buffer.size(), m_pending.size() - m_pending_at);
        std::memcpy(buffer.data(), m_pending.data() + m_pending_at, count);
        m_pending_at += count;
        return count;
    }

    void abort() override { m_aborted.store(true, std::memory_order_release); }

private:
    std::unique_ptr<models::HttpTransfer> m_transfer;
    std::atomic<bool> m_aborted{false};
    std::string m_pending;
    std::size_t m_pending_at = 0;
    bool m_ended = false;
};

core::Result<std::unique_ptr<DownloadBody>> open_body(std::string const& url, std::chrono::milliseconds head_limit) {
    auto transfer = TRY(models::HttpTransfer::start(models::http_agent(), {url, {}}, kReaderThread));
    auto const began = std::chrono::steady_clock::now();
    for (;;) {
        auto const left = head_limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began);
        if (left <= std::chrono::milliseconds::zero())
            return core::fail(core::CoreError::runtime(fmt::format(
                "no answer within {} s", std::chrono::duration_cast<std::chrono::seconds>(head_limit).count())));
        auto event = transfer->next(left);
        if (std::holds_alternative<transfer_event::Head>(event))
            return std::unique_ptr<DownloadBody>(std::make_unique<HubBody>(std::move(transfer)));
        if (auto* failed = std::get_if<transfer_event::Failed>(&event))
            return core::fail(core::CoreError::runtime(failed->cause));
        if (!std::holds_alternative<transfer_event::TimedOut>(event))
            return core::fail(core::CoreError::runtime("the connection ended before the server answered"));
    }
}

} // namespace

OpenDownload hub_open_download(std::chrono::milliseconds head_limit) {
    return [head_limit](std::string const& url) { return open_body(url, head_limit); };
}

} // namespace quelvarn::voice
