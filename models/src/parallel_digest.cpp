#include "parallel_digest.h"

#include <openssl/evp.h>

#include <core/ids.h>
#include <core/thread.h>

namespace quelvarn::models {

struct ParallelDigest::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> digest{EVP_MD_CTX_new()};
};

ParallelDigest::ParallelDigest()
    : m_context(std::make_unique<Context>()) {}

core::Result<std::unique_ptr<ParallelDigest>> ParallelDigest::start(std::string thread_name) {
    std::unique_ptr<ParallelDigest> digest(new ParallelDigest());
    auto* context = digest->m_context->digest.get();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        return core::fail(core::CoreError::runtime("cannot start a SHA-256 computation"));
    auto* self = digest.get();
    if (auto thread = core::spawn_named(std::move(thread_name), [self] { self->run(); }))
        digest->m_thread = std::move(*thread);
    return digest;
}

ParallelDigest::~ParallelDigest() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ParallelDigest::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || m_busy; });
        if (m_busy) {
            auto bytes = m_pending;
            lock.unlock();
            EVP_DigestUpdate(m_context->digest.get(), bytes.data(), bytes.size());
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
            continue;
        }
        return; // stopping with nothing left to hash
    }
}

void ParallelDigest::begin(std::span<unsigned char const> bytes) {
    if (!m_thread.joinable()) {
        EVP_DigestUpdate(m_context->digest.get(), bytes.data(), bytes.size());
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_pending = bytes;
        m_busy = true;
    }
    m_changed.notify_all();
}

void ParallelDigest::wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_busy; });
}

core::Result<std::string> ParallelDigest::finish() {
    wait();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->digest.get(), digest, &length) != 1)
        return core::fail(core::CoreError::runtime("cannot finish a SHA-256 computation"));
    return core::to_hex(digest, length);
}

} // namespace quelvarn::models
