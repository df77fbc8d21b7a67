/*
 * Computes an OpenSSL SHA-256 on a SpanWorker thread. start initialises the EVP context and gives
 * the worker a callback that feeds each span to EVP_DigestUpdate. finish waits for the last span
 * to be hashed, then finalises the context into hex digits.
 */
#include "parallel_digest.h"

#include <openssl/evp.h>

#include <core/ids.h>

namespace quelvarn::models {

struct ParallelDigest::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> digest{EVP_MD_CTX_new()};
};

ParallelDigest::ParallelDigest()
    : m_context(std::make_unique<Context>()) {}

ParallelDigest::~ParallelDigest() = default;

core::Result<std::unique_ptr<ParallelDigest>> ParallelDigest::start(std::string thread_name) {
    std::unique_ptr<ParallelDigest> digest(new ParallelDigest());
    auto* context = digest->m_context->digest.get();
    // A failed EVP_MD_CTX_new leaves the context null and fails here, before any thread is
    // started.
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        return core::fail(core::CoreError::runtime("cannot start a SHA-256 computation"));
    digest->m_worker = std::make_unique<SpanWorker>(
        std::move(thread_name), [context](auto bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); });
    return digest;
}

core::Result<std::string> ParallelDigest::finish() {
    wait();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->digest.get(), digest, &length) != 1)
        return core::fail(core::CoreError::runtime("cannot finish a SHA-256 computation"));
    // For SHA-256, length is 32 bytes, which gives 64 hex digits.
    return core::to_hex(digest, length);
}

} // namespace quelvarn::models
