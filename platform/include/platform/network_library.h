#pragma once
// libcurl, with its TLS library and the rest it pulls in, is opened on the first call into it rather
// than at start, so that only the work that goes on the network loads it. Platform defines the
// curl_* functions this program calls (curl/curl.h declares them) as forwarders into the library,
// opened by its soname (see src/loader/lazy_library.h). When it cannot be opened, the forwarders
// fail the way libcurl reports a failed set-up: curl_global_init gives CURLE_FAILED_INIT, the
// constructors (curl_easy_init, curl_multi_init, curl_url, curl_slist_append) give null, everything
// else an error code.

#include <optional>
#include <string>

namespace quelvarn::platform {

inline constexpr char kNetworkLibrarySoname[] = "libcurl.so.4";

inline constexpr char kTlsLibrarySoname[] = "libssl.so.3";

// The certificate store (X509_STORE*) of an OpenSSL SSL_CTX that libcurl hands to
// CURLOPT_SSL_CTX_FUNCTION, through the TLS library libcurl loaded; null when it cannot be had.
void* tls_certificate_store(void* ssl_context);

// Nothing when the library can be opened; otherwise "cannot load the network library libcurl.so.4:
// {the loader's reason}". Any thread may call.
std::optional<std::string> network_library_failure();

} // namespace quelvarn::platform
