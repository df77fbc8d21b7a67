#pragma once
// The libcurl handle of one request to a server on the loopback interface, with the options every
// such request shares (user agent, 5 s connect limit, no total limit, no proxy, the bearer key).

#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <llama/backend_client.h>

namespace quelvarn::llama {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlCleanup>;
struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Owns what libcurl reads through pointers for as long as the transfer runs.
struct CurlRequest {
    CurlEasy handle;
    HeaderList headers;
    std::string url;
    std::string agent;
    char error_text[CURL_ERROR_SIZE] = {};

    // The error buffer's text, else libcurl's description of `code`.
    std::string error_for(CURLcode code) const;
};

// Null handle when libcurl cannot make one. `extra_headers` are sent after "Authorization".
std::unique_ptr<CurlRequest> make_curl_request(BackendClient const& client, std::string_view path,
                                               std::vector<std::string> const& extra_headers = {});

// Why make_curl_request gave a null handle: the network library's load failure, when that was it.
std::string no_handle_reason();

} // namespace quelvarn::llama
