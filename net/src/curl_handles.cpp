#include "curl_handles.h"

#include <mutex>

#include <fmt/format.h>

namespace quelvarn::net {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append_header_line(CurlSlist& list, std::string const& line) {
    auto* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended)
        return false;
    list.release(); // the appended list starts with the same node
    list.reset(appended);
    return true;
}

std::string curl_failure_text(CURL* easy, CURLcode code, char const* error_buffer) {
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        return fmt::format("http status: {}", status);
    }
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)
        return "a redirect to an address that is not https was refused";
    if (error_buffer[0] != '\0')
        return error_buffer;
    return curl_easy_strerror(code);
}

} // namespace quelvarn::net
