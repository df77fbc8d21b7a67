/*
 * Builds the structured fields attached to network errors: the reason, the lower-cased host when
 * libcurl's URL parser can extract one, and optionally a time limit rounded up to whole seconds.
 */
#include <net/network_failure.h>

#include <core/text.h>

#include "curl_handles.h"

namespace quelvarn::net {

std::string url_host(std::string_view url) {
    ensure_curl_initialised();
    CurlUrl handle(curl_url());
    // Any URL that libcurl cannot parse yields an empty host, which network_fields then leaves
    // out.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return {};
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host)
        return {};
    std::string text = core::ascii_lower(host);
    curl_free(host);
    return text;
}

core::ErrorFields network_fields(std::string_view reason, std::string_view url) {
    core::ErrorFields fields{{"reason", std::string(reason)}};
    if (auto host = url_host(url); !host.empty())
        fields.push_back({"host", std::move(host)});
    return fields;
}

core::ErrorFields network_fields(std::string_view reason, std::string_view url, std::chrono::milliseconds limit) {
    auto fields = network_fields(reason, url);
    // Rounded up, so a 1500 ms limit reports 2 seconds rather than 1.
    auto const seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    fields.push_back({"seconds", static_cast<std::int64_t>(seconds)});
    return fields;
}

} // namespace quelvarn::net
