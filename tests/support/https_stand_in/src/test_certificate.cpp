#include "test_certificate.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quelvarn::test {

namespace {

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure does not report
// a stale one.
core::CoreError openssl_error(std::string_view step) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return core::CoreError::runtime(std::string(step) + ": " + text);
}

bool add_extension(X509* certificate, int nid, char const* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject, which the "hash" subject key identifier needs.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext keeps its own copy, so ours is freed either way.
    bool const added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool fill_certificate(X509* certificate, EVP_PKEY* key) {
    std::uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        return false;
    X509_set_version(certificate, 2);
    // The shift clears the top bit, keeping the serial positive within 63 bits.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>("Quelvarn test stand-in"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    // CA:TRUE lets the certificate be its own trust anchor through the written PEM; signing comes
    // last so it covers all the extensions, and && stops at the first failure.
    return add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
           add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
           add_extension(certificate, NID_subject_key_identifier, "hash") &&
           add_extension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
           X509_sign(certificate, key, EVP_sha256()) > 0;
}

} // namespace

core::Result<TestCertificate> make_test_certificate() {
    TestCertificate made;
    made.key.reset(EVP_EC_gen("P-256"));
    if (!made.key)
        return core::fail(openssl_error("cannot make a key"));
    made.certificate.reset(X509_new());
    if (!made.certificate || !fill_certificate(made.certificate.get(), made.key.get()))
        return core::fail(openssl_error("cannot make a certificate"));
    return made;
}

core::Status write_certificate_pem(TestCertificate const& certificate, std::filesystem::path const& file) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        return core::fail(core::last_os_error());
    bool const written = PEM_write_X509(out, certificate.certificate.get()) == 1;
    // fclose runs even when the write failed, so the file is always closed.
    bool const closed = std::fclose(out) == 0;
    if (!written || !closed)
        return core::fail(openssl_error("cannot write the certificate"));
    return {};
}

} // namespace quelvarn::test
