#pragma once
// What is needed to talk to one running server on the loopback interface, and plain GET requests to
// it through net's loopback client. Connection attempts time out after 5 s; requests have no total
// limit unless given one. Blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <core/error.h>

namespace quelvarn::llama {

struct BackendClient {
    std::string base_url;                     // "http://127.0.0.1:{port}", no trailing slash
    std::optional<std::string> authorization; // "Bearer {key}"
};

BackendClient backend_base_url(std::uint16_t port);

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// GET {base_url}{path}; an HTTP error status is an answer, only a failed request is an error (its
// text is the HTTP client's own). With a time limit, a request that takes longer fails.
[[nodiscard]] core::Result<HttpAnswer> http_get(BackendClient const& client, std::string_view path,
                                                std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

} // namespace quelvarn::llama
