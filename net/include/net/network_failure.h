#pragma once
// Why a server gave no usable answer, as facts beside the failure's English text (core::ErrorField),
// so that the page can word the cause in the user's language: "reason" (one of the words below),
// "host" (the server's name), "status" (an HTTP error status) and "seconds" (a time limit).

#include <chrono>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::net {

namespace network_reason {
inline constexpr std::string_view kNoAddress = "no_address";               // the server's name did not resolve
inline constexpr std::string_view kProxy = "proxy";                        // the proxy's name did not resolve
inline constexpr std::string_view kRefused = "refused";                    // no connection could be made
inline constexpr std::string_view kSecureConnection = "secure_connection"; // TLS failed or was not trusted
inline constexpr std::string_view kTimeout = "timeout";                    // no answer within the time limit
inline constexpr std::string_view kStatus = "status";                      // an error status (with "status")
inline constexpr std::string_view kInsecureRedirect = "insecure_redirect"; // sent on to an address that is not https
inline constexpr std::string_view kStalled = "stalled";                    // the answer stopped coming
inline constexpr std::string_view kInterrupted = "interrupted";            // the connection ended before the answer did
} // namespace network_reason

// The host of an absolute URL, lower case; empty when the URL has none.
std::string url_host(std::string_view url);

// {reason, host} for `url`, and "seconds" when a limit is given.
core::ErrorFields network_fields(std::string_view reason, std::string_view url);
core::ErrorFields network_fields(std::string_view reason, std::string_view url, std::chrono::milliseconds limit);

} // namespace quelvarn::net
