/*
 * Turns libcurl's outcomes into what the rest of the module uses: a one-time global setup, a
 * request header list that grows by appending, and a failed transfer read two ways, as text for
 * logs and messages and as reason fields for the page. Both readings ask the easy handle for its
 * status, redirect count or last address, so they only mean something once the transfer on that
 * handle has ended.
 */
#include "curl_handles.h"

#include <mutex>

#include <optional>

#include <fmt/format.h>

#include <net/network_failure.h>

namespace quelvarn::net {

void ensure_curl_initialised() {
    static std::once_flag once;
    // call_once keeps two first transfers starting on different threads from running the global
    // setup twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append_header_line(CurlSlist& list, std::string const& line) {
    auto* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended)
        return false;
    // curl_slist_append returns the head of the list, which is the old head when the list already
    // had nodes, so the old owner is released rather than freed before it takes the returned
    // pointer; freeing it would drop the very list the new line joined.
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
    // Only https is allowed, for the first request and for redirects alike (see set_options in
    // http_transfer.cpp), so an unsupported protocol after at least one redirect means the server
    // sent the request on to an address that is not https.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)
        return "a redirect to an address that is not https was refused";
    // libcurl's error buffer usually names the failing step more precisely than the generic
    // description of the code.
    if (error_buffer[0] != '\0')
        return error_buffer;
    return curl_easy_strerror(code);
}

namespace {

std::optional<std::string_view> failure_reason(CURL* easy, CURLcode code) {
    namespace reason = network_reason;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return reason::kNoAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return reason::kProxy;
    case CURLE_COULDNT_CONNECT:
        return reason::kRefused;
    case CURLE_OPERATION_TIMEDOUT:
        return reason::kTimeout;
    case CURLE_HTTP_RETURNED_ERROR:
        return reason::kStatus;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return reason::kSecureConnection;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return reason::kInterrupted;
    // Read the same way as in curl_failure_text: without a redirect, the protocol was refused for
    // the address the caller gave, which is not about the server.
    case CURLE_UNSUPPORTED_PROTOCOL: {
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        if (redirects > 0)
            return reason::kInsecureRedirect;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

core::ErrorFields curl_failure_fields(CURL* easy, CURLcode code) {
    auto reason = failure_reason(easy, code);
    // Codes such as a write error or an abort from a callback carry no reason, so the page gets no
    // fields and falls back to the text.
    if (!reason)
        return {};
    char* effective = nullptr;
    // The effective URL is the last address asked after any redirects; when libcurl gives none,
    // the host comes out empty.
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    auto fields = network_fields(*reason, effective ? effective : "");
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        fields.push_back({"status", static_cast<std::int64_t>(status)});
    }
    return fields;
}

} // namespace quelvarn::net
