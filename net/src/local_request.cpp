/*
 * Runs one blocking HTTP exchange on a libcurl easy handle and reports it through the caller's
 * LocalHandlers. libcurl calls three callbacks: the header callback passes on the status once a
 * head ends, the body callback hands each chunk to on_body, and the progress callback polls
 * should_stop. An Exchange holds the handlers and the easy handle so that those static callbacks
 * can reach both through libcurl's user pointer. The result carries the status and, when
 * curl_easy_perform fails, its failure text.
 */
#include <net/local_request.h>

#include <platform/network_library.h>

#include <net/http_agent.h>

#include "curl_handles.h"

namespace quelvarn::net {

namespace {

constexpr long kConnectTimeoutMs = 5000;

// Passed by address as the user pointer of every callback, so it must outlive curl_easy_perform,
// which it does as a local of perform_local_request.
struct Exchange {
    LocalHandlers const& handlers;
    CURL* easy = nullptr;
};

std::size_t on_exchange_header(char* data, std::size_t size, std::size_t count, void* target) {
    auto& exchange = *static_cast<Exchange*>(target);
    std::string_view line(data, size * count);
    // libcurl passes each header line on its own, and a lone CRLF or LF is the empty line that
    // closes a head, so this fires once for each head libcurl passes in.
    if ((line == "\r\n" || line == "\n") && exchange.handlers.on_headers_end) {
        long status = 0;
        // The status is read from the handle at this point because the closing blank line does not
        // carry it.
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
        exchange.handlers.on_headers_end(status);
    }
    return size * count;
}

std::size_t on_exchange_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto& exchange = *static_cast<Exchange*>(target);
    if (!exchange.handlers.on_body)
        return size * count;
    // Returning anything other than size * count makes libcurl abort with a write error, so
    // on_body returning false stops the exchange.
    return exchange.handlers.on_body(std::string_view(data, size * count)) ? size * count : 0;
}

// Also called while the server has not sent a byte, so a stalled server cannot hold the caller.
int on_exchange_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(target);
    // A non-zero return makes libcurl abort the transfer.
    return exchange.handlers.should_stop && exchange.handlers.should_stop() ? 1 : 0;
}

} // namespace

core::Result<LocalOutcome> perform_local_request(LocalRequest const& request, LocalHandlers const& handlers) {
    ensure_curl_initialised();
    // CurlEasy owns the handle and frees it on every return path below.
    CurlEasy easy(curl_easy_init());
    if (!easy)
        return core::fail(
            core::CoreError::runtime(platform::network_library_failure().value_or("cannot create an HTTP request")));
    // libcurl keeps the list pointer rather than a copy, so headers must live until
    // curl_easy_perform returns.
    CurlSlist headers;
    for (auto const& line : request.header_lines)
        if (!append_header_line(headers, line))
            return core::fail(core::CoreError::runtime("cannot create an HTTP request"));
    // libcurl writes a detailed message here on failure; like headers, it must outlive the perform
    // call.
    char error_text[CURL_ERROR_SIZE] = {};
    Exchange exchange{handlers, easy.get()};
    auto* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, http_user_agent().c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Stops libcurl from using signals for its timeouts.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, ""); // loopback only: no proxy from the environment
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    if (request.time_limit)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
    if (request.post_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so post_body must stay unchanged until
        // perform returns; the explicit size also allows an empty body.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.post_body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    }
    if (request.receive_buffer_bytes > 0)
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_exchange_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_exchange_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Progress callbacks are off in libcurl by default, so they are switched on only when there is
    // a should_stop to poll.
    if (handlers.should_stop) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_exchange_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    auto const code = curl_easy_perform(handle);
    LocalOutcome outcome;
    // This is read even after a failure; the status stays 0 when no response head arrived.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    if (code != CURLE_OK)
        outcome.failure = curl_failure_text(handle, code, error_text);
    return outcome;
}

} // namespace quelvarn::net
