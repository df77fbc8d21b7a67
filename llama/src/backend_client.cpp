#include <llama/backend_client.h>

#include <mutex>

#include <fmt/format.h>

#include <core/platform_info.h>
#include <platform/network_library.h>

#include "curl_request.h"

namespace quelvarn::llama {

namespace {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

} // namespace

std::string CurlRequest::error_for(CURLcode code) const {
    return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

std::unique_ptr<CurlRequest> make_curl_request(BackendClient const& client, std::string_view path,
                                               std::vector<std::string> const& extra_headers) {
    ensure_curl_initialised();
    auto request = std::make_unique<CurlRequest>();
    request->handle.reset(curl_easy_init());
    if (!request->handle)
        return request;
    request->url = client.base_url + std::string(path);
    request->agent = backend_user_agent();
    curl_slist* headers = nullptr;
    if (client.authorization)
        headers = curl_slist_append(headers, ("Authorization: " + *client.authorization).c_str());
    for (auto const& header : extra_headers)
        headers = curl_slist_append(headers, header.c_str());
    request->headers.reset(headers);
    auto* handle = request->handle.get();
    curl_easy_setopt(handle, CURLOPT_URL, request->url.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request->agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, ""); // loopback only: no proxy from the environment
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request->headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, request->error_text);
    return request;
}

std::string no_handle_reason() {
    return platform::network_library_failure().value_or("cannot create an HTTP request");
}

BackendClient backend_base_url(std::uint16_t port) {
    return {fmt::format("http://127.0.0.1:{}", port), std::nullopt};
}

std::string backend_user_agent() {
    return fmt::format("Quelvarn/{}", core::product_version());
}

core::Result<HttpAnswer> http_get(BackendClient const& client, std::string_view path,
                                  std::optional<std::chrono::milliseconds> time_limit) {
    auto request = make_curl_request(client, path);
    if (!request->handle)
        return core::fail(core::CoreError::runtime(no_handle_reason()));
    if (time_limit)
        curl_easy_setopt(request->handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit->count()));
    HttpAnswer answer;
    curl_easy_setopt(request->handle.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(request->handle.get(), CURLOPT_WRITEDATA, &answer.body);
    auto code = curl_easy_perform(request->handle.get());
    if (code != CURLE_OK)
        return core::fail(core::CoreError::runtime(request->error_for(code)));
    curl_easy_getinfo(request->handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace quelvarn::llama
