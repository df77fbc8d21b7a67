#pragma once
// Owners of libcurl's handles, and the one place a libcurl failure becomes text; libcurl stays inside
// this module's src/.

#include <memory>
#include <string>

#include <curl/curl.h>

#include <core/error.h>

namespace quelvarn::net {

struct CurlEasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

// curl_global_init, once per process, before the first handle is made.
void ensure_curl_initialised();

// Appends one "name: value" line; false (the list unchanged) when libcurl cannot.
bool append_header_line(CurlSlist& list, std::string const& line);

// Why the transfer on `easy` ended with `code`: "http status: {n}" for an error status, the refusal of a
// redirect to an address that is not https, else libcurl's error buffer, else its description of `code`.
std::string curl_failure_text(CURL* easy, CURLcode code, char const* error_buffer);
// The same failure as facts for the page (network_failure.h): the reason and the host of the address
// last asked, and the status of an error status; none for a failure that is not about the server.
core::ErrorFields curl_failure_fields(CURL* easy, CURLcode code);

} // namespace quelvarn::net
