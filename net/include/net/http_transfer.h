#pragma once
// One GET request on an HttpAgent, read on its own named thread, which owns the connection and hands the
// response over as a stream of events through a bounded channel (core/channel.h): first the response head (status and
// headers of the final response), then pieces of 1 to 262,144 bytes, then the end or a failure. The
// caller waits for each event with a time-out, so it can notice stalls and cancellation while the
// network is silent.
//
// Threads: start, next and the destructor belong to one caller thread; the reader thread is the
// transfer's own. Dropping the transfer stops the reader at once (also while it waits for the server)
// and joins it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <core/channel.h>
#include <core/error.h>
#include <core/thread.h>
#include <net/http_agent.h>

namespace quelvarn::net {

struct HttpHeader {
    std::string name; // lower case
    std::string value;
    bool operator==(HttpHeader const&) const = default;
};

struct HttpResponseHead {
    long status = 0;
    std::vector<HttpHeader> headers; // of the final response, after any redirects

    // The first header of that name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
    std::string url;
    std::vector<HttpHeader> headers; // sent as "name: value"
};

namespace transfer_event {
struct Head {
    HttpResponseHead head;
};
struct Piece {
    std::string bytes;
};
struct End {};
// The request or the body failed; the cause is the client's text ("http status: 404", …), and the
// fields say why for the page (network_failure.h), when it is about the server.
struct Failed {
    std::string cause;
    core::ErrorFields fields = {};
};
struct TimedOut {};
// The reader ended without a last event (it cannot normally happen).
struct Disconnected {};
} // namespace transfer_event

using TransferEvent = std::variant<transfer_event::Head, transfer_event::Piece, transfer_event::End,
                                   transfer_event::Failed, transfer_event::TimedOut, transfer_event::Disconnected>;

inline constexpr std::size_t kTransferPieceBytes = 262'144;
inline constexpr std::size_t kTransferChannelCapacity = 8;

class HttpTransfer {
public:
    // Starts the reader thread under `thread_name`. Runtime failure when the thread or the client
    // cannot be started; everything about the request itself arrives as events.
    [[nodiscard]] static core::Result<std::unique_ptr<HttpTransfer>>
    start(std::shared_ptr<HttpAgent const> agent, HttpRequest request, std::string thread_name);
    ~HttpTransfer();
    HttpTransfer(HttpTransfer const&) = delete;
    HttpTransfer& operator=(HttpTransfer const&) = delete;

    // The next event, or TimedOut when none arrived within `wait`. After End, Failed or Disconnected
    // every further call answers Disconnected.
    TransferEvent next(std::chrono::milliseconds wait);
    // Hands a piece's buffer back once its bytes are used, so that the reader fills it again rather than
    // fresh memory for every piece.
    void recycle(std::string piece);

    struct Shared;

private:
    HttpTransfer(std::shared_ptr<Shared> shared, core::Receiver<TransferEvent> events, core::Thread reader);
    std::shared_ptr<Shared> m_shared;
    core::Receiver<TransferEvent> m_events;
    core::Thread m_reader;
};

} // namespace quelvarn::net
