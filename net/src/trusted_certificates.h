#pragma once
// The extra trusted certificates of an HttpAgent, read once and added to every TLS context the agent's
// requests make, on top of the system's trust store.

#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/x509.h>

#include <core/error.h>
#include <net/http_agent.h>

namespace quelvarn::net {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

struct HttpAgent::Certificates {
    std::vector<std::unique_ptr<X509, X509Free>> list;
};

// Every PEM certificate in the file; InvalidInput when it cannot be read or holds none.
[[nodiscard]] core::Result<std::unique_ptr<HttpAgent::Certificates>>
read_trusted_certificates(std::filesystem::path const& file);

// Adds them to the store of an OpenSSL SSL_CTX (libcurl's CURLOPT_SSL_CTX_FUNCTION hands it as void*).
void add_trusted_certificates(HttpAgent::Certificates const& certificates, void* ssl_context);

} // namespace quelvarn::net
