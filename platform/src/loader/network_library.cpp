#include <platform/network_library.h>

#include <cstdarg>

// The forwarders below take the place of libcurl's own definitions, so its checking macros (which
// wrap curl_easy_setopt and curl_easy_getinfo) must not rewrite their names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <fmt/format.h>

#include "lazy_library.h"

namespace quelvarn::platform {

void* tls_certificate_store(void* ssl_context) {
    using GetStore = void* (*)(void const*);
    // libcurl has the TLS library loaded by the time it hands out a TLS context, so this finds it.
    static auto const get_store = reinterpret_cast<GetStore>(lazy_symbol(kTlsLibrarySoname, "SSL_CTX_get_cert_store"));
    return get_store ? get_store(ssl_context) : nullptr;
}

std::optional<std::string> network_library_failure() {
    // Asked once: the answer cannot change while the forwarders keep what they found.
    static std::optional<std::string> const failure = []() -> std::optional<std::string> {
        if (dlopen(kNetworkLibrarySoname, RTLD_NOW | RTLD_LOCAL))
            return std::nullopt;
        char const* reason = dlerror();
        return fmt::format("cannot load the network library {}: {}", kNetworkLibrarySoname,
                           reason ? reason : "unknown loader failure");
    }();
    return failure;
}

} // namespace quelvarn::platform

namespace {
constexpr char const* kCurl = quelvarn::platform::kNetworkLibrarySoname;
constexpr char kNoCurl[] = "cannot load the network library libcurl.so.4";
} // namespace

QUELVARN_FORWARD(kCurl, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
QUELVARN_FORWARD(kCurl, CURL*, curl_easy_init, (void), (), nullptr)
QUELVARN_FORWARD(kCurl, void, curl_easy_cleanup, (CURL * handle), (handle), void())
QUELVARN_FORWARD(kCurl, CURLcode, curl_easy_perform, (CURL * handle), (handle), CURLE_FAILED_INIT)
QUELVARN_FORWARD(kCurl, char const*, curl_easy_strerror, (CURLcode code), (code), kNoCurl)
QUELVARN_FORWARD(kCurl, void, curl_free, (void* pointer), (pointer), void())
QUELVARN_FORWARD(kCurl, CURLM*, curl_multi_init, (void), (), nullptr)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle),
                 CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle),
                 CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running),
                 CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_poll,
                 (CURLM * multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready),
                 (multi, extra, count, timeout_ms, ready), CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)
QUELVARN_FORWARD(kCurl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued), nullptr)
QUELVARN_FORWARD(kCurl, char const*, curl_multi_strerror, (CURLMcode code), (code), kNoCurl)
QUELVARN_FORWARD(kCurl, curl_slist*, curl_slist_append, (curl_slist * list, char const* text), (list, text), nullptr)
QUELVARN_FORWARD(kCurl, void, curl_slist_free_all, (curl_slist * list), (list), void())
QUELVARN_FORWARD(kCurl, CURLU*, curl_url, (void), (), nullptr)
QUELVARN_FORWARD(kCurl, void, curl_url_cleanup, (CURLU * url), (url), void())
QUELVARN_FORWARD(kCurl, CURLUcode, curl_url_get, (CURLU * url, CURLUPart part, char** value, unsigned int flags),
                 (url, part, value, flags), CURLUE_OUT_OF_MEMORY)
QUELVARN_FORWARD(kCurl, CURLUcode, curl_url_set, (CURLU * url, CURLUPart part, char const* value, unsigned int flags),
                 (url, part, value, flags), CURLUE_OUT_OF_MEMORY)

// The two variadic forwarders keep libcurl's own signatures, whose last named parameter is an enum: clang
// warns that an enum may be promoted, but these are int-sized, so they pass as themselves (libcurl reads
// them the same way).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The one argument after the option has the type that the option's number range gives, the same rule
// libcurl reads it by.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static auto const real =
        reinterpret_cast<decltype(&curl_easy_setopt)>(quelvarn::platform::lazy_symbol(kCurl, "curl_easy_setopt"));
    if (!real)
        return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = real(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = real(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        code = real(handle, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = real(handle, option, va_arg(arguments, curl_off_t));
    else
        code = real(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

// Every information item is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static auto const real =
        reinterpret_cast<decltype(&curl_easy_getinfo)>(quelvarn::platform::lazy_symbol(kCurl, "curl_easy_getinfo"));
    if (!real)
        return CURLE_FAILED_INIT;
    std::va_list arguments;
    va_start(arguments, info);
    CURLcode const code = real(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
