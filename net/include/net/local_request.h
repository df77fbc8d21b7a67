#pragma once
// One HTTP request to a server on this machine's loopback interface (the inference server), made on
// the calling thread, which it blocks until the request ends: plain http, no proxy (whatever the
// environment says), 5 s to connect, the user agent "Quelvarn/{version}", no total limit unless given.
// The handlers run on the calling thread while the request is in progress.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::net {

struct LocalRequest {
    std::string url;
    std::vector<std::string> header_lines;     // "name: value"; "name:" leaves a default header out
    std::optional<std::string_view> post_body; // POST with this body (borrowed), else GET
    std::optional<std::chrono::milliseconds> time_limit;
    std::size_t receive_buffer_bytes = 0; // 0: the client's default
};

struct LocalHandlers {
    // The headers of a response ended, with its status (an interim 1xx answer comes first, if any).
    std::function<void(long status)> on_headers_end;
    // A piece of the body; false stops the request.
    std::function<bool(std::string_view bytes)> on_body;
    // Asked while the request waits (also for a silent server); true stops it.
    std::function<bool()> should_stop;
};

struct LocalOutcome {
    long status = 0;                    // of the last response, 0 without one
    std::optional<std::string> failure; // the client's text when the request did not complete (also when stopped)
};

// Runtime failure when no request can be made: the network library's load failure, else "cannot
// create an HTTP request".
[[nodiscard]] core::Result<LocalOutcome> perform_local_request(LocalRequest const& request,
                                                               LocalHandlers const& handlers);

} // namespace quelvarn::net
