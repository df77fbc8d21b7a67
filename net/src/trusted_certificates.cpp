/*
 * Loads every PEM certificate in a file into an owning list, and later adds them to the X509 store
 * behind a TLS context. Both functions clear OpenSSL's per-thread error queue when done, so the
 * errors these steps expect do not show up in a later, unrelated OpenSSL error check.
 */
#include "trusted_certificates.h"

#include <cerrno>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <platform/network_library.h>

namespace quelvarn::net {

core::Result<std::unique_ptr<HttpAgent::Certificates>> read_trusted_certificates(std::filesystem::path const& file) {
    auto failure = [&](std::string_view cause) {
        return core::fail(core::CoreError::invalid_input(
            fmt::format("cannot read the trusted certificates in {}: {}", file.string(), cause)));
    };
    // The unique_ptr frees the BIO, and so closes the file, on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!input)
        return failure(core::os_error_text(errno));
    auto certificates = std::make_unique<HttpAgent::Certificates>();
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr))
        certificates->list.emplace_back(certificate);
    ERR_clear_error(); // the read that ends the loop leaves "no start line" behind
    if (certificates->list.empty())
        return failure("no PEM certificate found");
    return certificates;
}

void add_trusted_certificates(HttpAgent::Certificates const& certificates, void* ssl_context) {
    auto* store = static_cast<X509_STORE*>(platform::tls_certificate_store(ssl_context));
    // If no store can be reached, the certificates are not added and nothing is reported.
    if (!store)
        return;
    for (auto const& certificate : certificates.list)
        X509_STORE_add_cert(store, certificate.get()); // a certificate already there is no failure
    ERR_clear_error();
}

} // namespace quelvarn::net
