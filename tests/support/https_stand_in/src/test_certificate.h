#pragma once
// A key and a self-signed certificate for a local test server, made on the spot with OpenSSL.

#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <core/error.h>

namespace quelvarn::test {

struct TestCertificate {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid from an hour ago for a day; it is its
// own trust anchor.
[[nodiscard]] core::Result<TestCertificate> make_test_certificate();

// The certificate as PEM, for a client's trust store.
[[nodiscard]] core::Status write_certificate_pem(TestCertificate const& certificate, std::filesystem::path const& file);

} // namespace quelvarn::test
