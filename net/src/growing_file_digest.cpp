/*
 * Computes the SHA-256 of a file while another thread is still writing it, so the digest is ready
 * soon after the last byte lands. The constructor starts a thread that runs hash(); the writer
 * calls written() with the file's length after each write, which wakes that thread to read up to
 * that length. finish() switches the pass to reading until end of file, joins the thread and
 * returns its result, and destroying the object without finish() stops the pass and joins it. The
 * phase, the available length and the result are shared under one mutex with one condition
 * variable.
 */
#include <net/growing_file_digest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <core/fd.h>
#include <core/ids.h>
#include <core/thread.h>

namespace quelvarn::net {

using core::CoreError;

namespace {

// Reads go in pieces of 262,144 bytes through one buffer kept for the whole pass.
constexpr std::size_t kReadBytes = 262'144;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

GrowingFileDigest::GrowingFileDigest(std::filesystem::path path)
    : m_path(std::move(path)) {
    // When the thread cannot be spawned, m_thread stays empty and finish() hashes the whole file
    // on the calling thread instead.
    if (auto thread = core::spawn_named("quelvarn-download-verify", [this] { run(); }))
        m_thread = std::move(*thread);
}

GrowingFileDigest::~GrowingFileDigest() {
    {
        std::lock_guard lock(m_mutex);
        // A pass already told to finish is left as it is; only a pass still following is told to
        // stop.
        if (m_phase == Phase::Following)
            m_phase = Phase::Stopping;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void GrowingFileDigest::written(std::uint64_t length) {
    {
        std::lock_guard lock(m_mutex);
        m_available = length;
    }
    m_changed.notify_all();
}

core::Result<std::string> GrowingFileDigest::finish() {
    {
        std::lock_guard lock(m_mutex);
        m_phase = Phase::Finishing;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (!m_result) // no reader, or one that ended abnormally: the whole pass on this thread
        return hash();
    return std::move(*m_result);
}

void GrowingFileDigest::run() {
    auto result = hash();
    std::lock_guard lock(m_mutex);
    m_result = std::move(result);
}

core::Result<std::string> GrowingFileDigest::hash() {
    auto fd = core::open_fd(m_path, O_RDONLY);
    if (!fd)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", m_path.string(), fd.error().text)));
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return core::fail(CoreError::runtime("cannot start a SHA-256 computation"));
    std::vector<unsigned char> buffer(kReadBytes);
    std::uint64_t hashed = 0;
    // Waiting for more than what was last reported keeps the thread asleep until the writer really
    // adds bytes: after written(300000) it reads 262,144 then 37,856 bytes, sets this to 300,000,
    // and sleeps until a larger length or a phase change.
    std::uint64_t waiting_for = 0; // wake once the writer reports more than this
    for (;;) {
        std::uint64_t limit = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_phase != Phase::Following || m_available > waiting_for; });
            if (m_phase == Phase::Stopping)
                return core::fail(CoreError::runtime("the check was stopped"));
            // Once finishing, the limit is unbounded, so the loop reads until pread returns 0 at
            // the file's true end.
            limit = m_phase == Phase::Finishing ? UINT64_MAX : m_available;
        }
        while (hashed < limit) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, limit - hashed));
            auto got = ::pread(fd->get(), buffer.data(), want, static_cast<off_t>(hashed));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return core::fail(
                    CoreError::io(fmt::format("cannot read {}: {}", m_path.string(), core::os_error_text(errno))));
            if (got == 0) {
                if (limit != UINT64_MAX)
                    break; // not in the file yet: wait for more
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
                    return core::fail(CoreError::runtime("cannot finish a SHA-256 computation"));
                return core::to_hex(digest, length);
            }
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
            hashed += static_cast<std::uint64_t>(got);
        }
        // When pread came up short of the reported length, hashed is below limit, and waiting on
        // limit makes the thread sleep until a length beyond it is reported rather than spinning
        // on bytes not yet in the file.
        waiting_for = std::max(hashed, limit == UINT64_MAX ? hashed : limit);
    }
}

} // namespace quelvarn::net
