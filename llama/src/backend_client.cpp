/*
 * Builds loopback requests to a running server and performs a GET that gathers the whole body.
 * backend_request joins the base URL and path and puts the Authorization line ahead of any extra
 * headers; http_get hands back the status and body of any answer.
 */
#include <llama/backend_client.h>

#include <fmt/format.h>

#include "backend_request.h"

namespace quelvarn::llama {

net::LocalRequest backend_request(BackendClient const& client, std::string_view path,
                                  std::vector<std::string> const& extra_headers) {
    net::LocalRequest request;
    request.url = client.base_url + std::string(path);
    if (client.authorization)
        request.header_lines.push_back("Authorization: " + *client.authorization);
    request.header_lines.insert(request.header_lines.end(), extra_headers.begin(), extra_headers.end());
    return request;
}

BackendClient backend_base_url(std::uint16_t port) {
    return {fmt::format("http://127.0.0.1:{}", port), std::nullopt};
}

core::Result<HttpAnswer> http_get(BackendClient const& client, std::string_view path,
                                  std::optional<std::chrono::milliseconds> time_limit) {
    auto request = backend_request(client, path);
    request.time_limit = time_limit;
    HttpAnswer answer;
    net::LocalHandlers handlers;
    handlers.on_body = [&](std::string_view bytes) {
        answer.body.append(bytes);
        return true;
    };
    // A request that cannot be performed, or a failure the outcome reports, becomes an error; any
    // HTTP status, including a non-200 one, is returned for the caller to judge.
    auto outcome = TRY(net::perform_local_request(request, handlers));
    if (outcome.failure)
        return core::fail(core::CoreError::runtime(std::move(*outcome.failure)));
    answer.status = outcome.status;
    return answer;
}

} // namespace quelvarn::llama
