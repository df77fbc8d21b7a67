/*
 * Runs one HTTP request on its own reader thread and hands the answer to the owner as events over
 * a bounded channel: the head once, the body in pieces of up to kTransferPieceBytes, then End or
 * Failed. The reader owns the easy handle and drives it through a multi handle so the owner can
 * wake it from any wait; the two sides share only the abandoned flag, the multi handle and a pool
 * of spare piece buffers. The owner takes events with next(), returns used pieces with recycle(),
 * and ends the transfer by destroying the HttpTransfer, which raises the flag, closes the channel,
 * wakes the reader and joins it.
 */
#include <net/http_transfer.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <core/text.h>
#include <core/thread.h>
#include <platform/network_library.h>

#include "curl_handles.h"
#include "trusted_certificates.h"

namespace quelvarn::net {

namespace {

// With nothing else to wake it, the drive loop still checks the abandoned flag and lets libcurl
// run its timers at least once a second.
constexpr int kIdlePollMs = 1000;

// libcurl passes each header line with its line end, so the trailing side also drops CR and LF.
std::string_view trim_field(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

// Names are stored in lower case by on_header and compared without regard to case here; when a
// name repeats, the first value is the one returned.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (auto const& header : headers)
        if (core::equal_ignoring_ascii_case(header.name, name))
            return std::string_view(header.value);
    return std::nullopt;
}

// What the owner and the reader thread both reach: the owner raises `abandoned` and wakes `multi`, and
// hands the buffers of used pieces back.
struct HttpTransfer::Shared {
    // Raised only by the destructor; read by the drive loop and by the body and progress callbacks
    // on the reader thread.
    std::atomic<bool> abandoned{false};
    CurlMulti multi;
    std::mutex spare_mutex;
    // The pool is capped at kBuffers, enough for a full channel plus the piece being filled and
    // the piece the owner holds; further buffers given back are dropped.
    std::vector<std::string> spare; // emptied buffers of kTransferPieceBytes

    // The channel's pieces, the one being filled and the one being used.
    static constexpr std::size_t kBuffers = kTransferChannelCapacity + 2;

    // Reuses a pooled buffer when there is one; otherwise a new buffer is reserved at a full piece
    // so filling it never reallocates.
    std::string take_buffer() {
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                auto buffer = std::move(spare.back());
                spare.pop_back();
                return buffer;
            }
        }
        std::string buffer;
        buffer.reserve(kTransferPieceBytes);
        return buffer;
    }

    void give_back(std::string buffer) {
        // A moved-from or small string is not pooled, so each pooled buffer can hold a whole
        // piece.
        if (buffer.capacity() < kTransferPieceBytes)
            return;
        buffer.clear();
        std::lock_guard lock(spare_mutex);
        if (spare.size() < kBuffers)
            spare.push_back(std::move(buffer));
    }
};

namespace {

// Everything the reader thread owns: the easy handle, its request headers, and the response as it
// arrives. Lives on the reader thread's stack.
struct Reader {
    std::shared_ptr<HttpAgent const> agent;
    std::shared_ptr<HttpTransfer::Shared> shared;
    std::optional<core::Sender<TransferEvent>> events;
    CurlEasy easy;
    CurlSlist request_headers;
    char error_text[CURL_ERROR_SIZE] = {};
    std::vector<HttpHeader> headers; // of the response being received; reset by each status line
    bool head_sent = false;
    bool receiver_gone = false;
    std::string pending; // body bytes of this round, sent when full or when the round ends

    // Once a send fails, receiver_gone stays set and every later send is skipped and reports
    // failure.
    bool send(TransferEvent event) {
        if (receiver_gone || !events->send(std::move(event)))
            receiver_gone = true;
        return !receiver_gone;
    }

    // Called at the first body bytes, or at the end for an empty body, so the status is read after
    // the final response's head; the headers are moved out with it.
    bool send_head_once() {
        if (head_sent)
            return !receiver_gone;
        head_sent = true;
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        return send(transfer_event::Head{HttpResponseHead{status, std::move(headers)}});
    }

    bool flush_pending() {
        if (pending.empty())
            return !receiver_gone;
        auto bytes = std::move(pending);
        // Resetting the moved-from string leaves it empty with no capacity, so the next append
        // takes a buffer from the pool.
        pending = {};
        return send(transfer_event::Piece{std::move(bytes)});
    }

    // Copies body bytes into the piece being filled (a reused buffer), sending each piece once it is full.
    bool append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (pending.capacity() < kTransferPieceBytes)
                pending = shared->take_buffer();
            // With pending holding 100 bytes and 2·P bytes arriving (P = kTransferPieceBytes),
            // P−100 bytes fill and send the current piece, P more fill and send a fresh one, and
            // the last 100 wait in a third.
            auto taken = bytes.substr(0, kTransferPieceBytes - pending.size());
            pending.append(taken);
            bytes.remove_prefix(taken.size());
            // A full piece that cannot be sent stops the copying, and on_body then returns 0.
            if (pending.size() == kTransferPieceBytes && !flush_pending())
                return false;
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reader = *static_cast<Reader*>(user);
    auto const length = size * count;
    std::string_view line(data, length);
    // Only the last response's headers reach the head, because a status line clears what redirects
    // or interim answers left.
    if (line.starts_with("HTTP/")) {
        reader.headers.clear(); // a new response: a redirect or an interim answer came before
        return length;
    }
    auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the head, and lines with an empty
    // name are skipped.
    if (colon == std::string_view::npos || colon == 0)
        return length;
    reader.headers.push_back(
        {core::ascii_lower(line.substr(0, colon)), std::string(trim_field(line.substr(colon + 1)))});
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reader = *static_cast<Reader*>(user);
    auto const length = size * count;
    // Returning fewer bytes than given makes libcurl end the transfer with a write error; the head
    // goes out just before the first body bytes.
    if (reader.shared->abandoned.load(std::memory_order_relaxed) || !reader.send_head_once())
        return 0; // aborts the transfer
    return reader.append(std::string_view(data, length)) ? length : 0;
}

// Ends a transfer whose owner has gone even while libcurl itself waits (connecting, or a silent server).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& reader = *static_cast<Reader*>(user);
    // A non-zero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return reader.shared->abandoned.load(std::memory_order_relaxed) ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    auto& reader = *static_cast<Reader*>(user);
    // Runs for each new TLS context, adding the agent's extra certificates when it has any.
    if (auto const* certificates = reader.agent->extra_certificates())
        add_trusted_certificates(*certificates, ssl_context);
    return CURLE_OK;
}

void set_options(Reader& reader, HttpRequest const& request) {
    auto const& options = reader.agent->options();
    CURL* easy = reader.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for timeouts, which it needs when used from a thread other
    // than the main one.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only https for the first address and every redirect; a redirect elsewhere then fails as an
    // unsupported protocol, which curl_handles.cpp reports as an insecure redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, http_user_agent().c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (options.request_timeout)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout->count()));
    // With this set, an error status ends the transfer with CURLE_HTTP_RETURNED_ERROR instead of
    // delivering its body.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, options.error_status_fails ? 1L : 0L);
    // Set explicitly so libcurl's own reading of the environment (which skips HTTP_PROXY) never applies.
    curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.proxy ? options.proxy.proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, options.proxy.no_proxy ? options.proxy.no_proxy->c_str() : "");
    // Keeps the proxy's own answer to CONNECT out of on_header.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Asks libcurl for body calls no larger than one piece.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kTransferPieceBytes));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, reader.error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reader);
    // Progress callbacks stay off unless this is cleared, and on_progress is how a silent wait
    // sees the abandoned flag.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &reader);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &reader);
    // The list is owned by the Reader, so it lives as long as the easy handle that points at it.
    if (reader.request_headers)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, reader.request_headers.get());
}

// Drives the one transfer on the multi handle, so that the owner can wake the thread from any wait.
CURLcode drive(Reader& reader) {
    auto& shared = *reader.shared;
    CURLM* multi = shared.multi.get();
    CURLcode result = CURLE_OK;
    int running = 1;
    while (!shared.abandoned.load(std::memory_order_relaxed)) {
        if (auto code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            // A multi failure is reported as a receive error, with the multi handle's text in the
            // error buffer that curl_failure_text returns first.
            fmt::format_to_n(reader.error_text, CURL_ERROR_SIZE - 1, "{}", curl_multi_strerror(code));
            return CURLE_RECV_ERROR;
        }
        // Flushing after every round sends a partly filled piece at once instead of holding it
        // until more data fills it.
        if (!reader.flush_pending())
            return CURLE_WRITE_ERROR;
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            return result;
        }
        // Returns on socket activity, on libcurl's next timeout, at the one-second limit, or when
        // the destructor calls curl_multi_wakeup.
        curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
    }
    // The loop is left this way only when the owner has abandoned the transfer.
    return CURLE_ABORTED_BY_CALLBACK;
}

void reader_main(Reader& reader) {
    auto& shared = *reader.shared;
    // Closing the sender on every way out lets next() report Disconnected after the last event,
    // and straight away when the reader ends without one.
    struct SenderGone {
        Reader& reader;
        ~SenderGone() { reader.events->close(); }
    } sender_gone{reader};
    curl_multi_add_handle(shared.multi.get(), reader.easy.get());
    auto result = drive(reader);
    curl_multi_remove_handle(shared.multi.get(), reader.easy.get());
    // An abandoned transfer sends nothing more, since its owner no longer reads.
    if (shared.abandoned.load(std::memory_order_relaxed))
        return;
    if (result != CURLE_OK) {
        reader.send(transfer_event::Failed{curl_failure_text(reader.easy.get(), result, reader.error_text),
                                           curl_failure_fields(reader.easy.get(), result)});
        return;
    }
    // A body of no bytes never reached on_body: the head still comes first.
    if (reader.send_head_once() && reader.flush_pending())
        reader.send(transfer_event::End{});
}

} // namespace

HttpTransfer::HttpTransfer(std::shared_ptr<Shared> shared, core::Receiver<TransferEvent> events, core::Thread reader)
    : m_shared(std::move(shared))
    , m_events(std::move(events))
    , m_reader(std::move(reader)) {}

core::Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(std::shared_ptr<HttpAgent const> agent,
                                                                HttpRequest request, std::string thread_name) {
    ensure_curl_initialised();
    auto shared = std::make_shared<Shared>();
    shared->multi.reset(curl_multi_init());
    // The thread's lambda holds the Reader, so it lives for as long as the thread runs; if start
    // fails first, the Reader and its handles go when start returns.
    auto reader = std::make_shared<Reader>();
    reader->agent = std::move(agent);
    reader->shared = shared;
    reader->easy.reset(curl_easy_init());
    // The platform's own description of the network library's failure is used when it gives one.
    if (!shared->multi || !reader->easy)
        return core::fail(core::CoreError::runtime(
            platform::network_library_failure().value_or("the HTTP client could not be set up")));
    for (auto const& header : request.headers)
        if (!append_header_line(reader->request_headers, fmt::format("{}: {}", header.name, header.value)))
            return core::fail(core::CoreError::runtime("the HTTP client could not be set up"));
    // Everything on the Reader is set before the thread starts; from then on only the reader
    // thread touches it.
    set_options(*reader, request);
    auto [sender, receiver] = core::make_channel<TransferEvent>(kTransferChannelCapacity);
    reader->events.emplace(std::move(sender));
    auto thread = core::spawn_named(std::move(thread_name), [reader] { reader_main(*reader); });
    if (!thread)
        return core::fail(thread.error());
    return std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(shared), std::move(receiver), std::move(*thread)));
}

HttpTransfer::~HttpTransfer() {
    // The flag goes up first so callbacks and the drive loop stop; the receiving end is then
    // closed and the poll woken, so the reader can leave whichever wait it is in and be joined.
    m_shared->abandoned.store(true, std::memory_order_relaxed);
    m_events.close();
    curl_multi_wakeup(m_shared->multi.get());
    if (m_reader.joinable())
        m_reader.join();
}

// The piece's buffer goes back to the pool, for the reader to fill again.
void HttpTransfer::recycle(std::string piece) {
    m_shared->give_back(std::move(piece));
}

// A timed-out wait becomes a TimedOut event rather than a block, so the caller can measure stalls
// across its own repeated waits; a closed channel becomes Disconnected.
TransferEvent HttpTransfer::next(std::chrono::milliseconds wait) {
    std::optional<TransferEvent> event;
    switch (m_events.receive_for(wait, event)) {
    case core::ReceiveOutcome::Value:
        return std::move(*event);
    case core::ReceiveOutcome::TimedOut:
        return transfer_event::TimedOut{};
    case core::ReceiveOutcome::Closed:
        break;
    }
    return transfer_event::Disconnected{};
}

} // namespace quelvarn::net
