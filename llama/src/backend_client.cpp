#include <llama/backend_client.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include <core/platform_info.h>

namespace quelvarn::llama {

namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlCleanup>;
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

} // namespace

BackendClient backend_base_url(std::uint16_t port) {
    return {fmt::format("http://127.0.0.1:{}", port), std::nullopt};
}

std::string backend_user_agent() {
    return fmt::format("Quelvarn/{}", core::product_version());
}

core::Result<HttpAnswer> http_get(BackendClient const& client, std::string_view path) {
    ensure_curl_initialised();
    CurlEasy handle(curl_easy_init());
    if (!handle)
        return core::fail(core::CoreError::runtime("cannot create an HTTP request"));
    auto url = client.base_url + std::string(path);
    auto agent = backend_user_agent();
    HeaderList headers;
    if (client.authorization) {
        auto line = "Authorization: " + *client.authorization;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
    }
    HttpAnswer answer;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, ""); // loopback only: no proxy from the environment
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
    auto code = curl_easy_perform(handle.get());
    if (code != CURLE_OK)
        return core::fail(core::CoreError::runtime(error_text[0] ? error_text : curl_easy_strerror(code)));
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

} // namespace quelvarn::llama
