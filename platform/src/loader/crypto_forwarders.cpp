// The crypto library (SHA-256, the extra trusted certificates), opened on first use: only downloads,
// checksums and plug-in packages need it (lazy_library.h).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lazy_library.h"

namespace {
// The soname each forwarder below opens; the versioned name asks for the OpenSSL 3 library.
constexpr char kCrypto[] = "libcrypto.so.3";
} // namespace

// Each forwarder resolves its function once, on its first call, and keeps the pointer. When the
// library or the symbol is missing, it returns the listed fallback: nullptr for the constructors
// and lookups, 0 for the int-returning calls, which OpenSSL callers read as failure, and nothing
// for the void ones.
QUELVARN_FORWARD(kCrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
QUELVARN_FORWARD(kCrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context), void())
QUELVARN_FORWARD(kCrypto, EVP_MD const*, EVP_sha256, (void), (), nullptr)
QUELVARN_FORWARD(kCrypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * context, EVP_MD const* type, ENGINE* engine),
                 (context, type, engine), 0)
QUELVARN_FORWARD(kCrypto, int, EVP_DigestUpdate, (EVP_MD_CTX * context, void const* data, size_t count),
                 (context, data, count), 0)
QUELVARN_FORWARD(kCrypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * context, unsigned char* digest, unsigned int* size),
                 (context, digest, size), 0)
QUELVARN_FORWARD(kCrypto, int, EVP_Digest,
                 (void const* data, size_t count, unsigned char* digest, unsigned int* size, EVP_MD const* type,
                  ENGINE* engine),
                 (data, count, digest, size, type, engine), 0)
QUELVARN_FORWARD(kCrypto, BIO*, BIO_new_file, (char const* path, char const* mode), (path, mode), nullptr)
QUELVARN_FORWARD(kCrypto, int, BIO_free, (BIO * bio), (bio), 0)
QUELVARN_FORWARD(kCrypto, X509*, PEM_read_bio_X509, (BIO * bio, X509** into, pem_password_cb* callback, void* data),
                 (bio, into, callback, data), nullptr)
QUELVARN_FORWARD(kCrypto, void, X509_free, (X509 * certificate), (certificate), void())
QUELVARN_FORWARD(kCrypto, int, X509_STORE_add_cert, (X509_STORE * store, X509* certificate), (store, certificate), 0)
QUELVARN_FORWARD(kCrypto, void, ERR_clear_error, (void), (), void())
