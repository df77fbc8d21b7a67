#include "copy_writer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/thread.h>

namespace quelvarn::models {

namespace {

constexpr std::size_t kWriteSliceBytes = 262'144;
constexpr std::size_t kHugePageBytes = 2'097'152;
constexpr std::uint64_t kFlushBytes = 134'217'728;

// Buffered writes of several MiB at once measured many times slower than the same bytes in 256 KiB
// writes on Linux file systems here, so a buffer goes through the page cache in slices.
core::Status write_in_slices(int fd, std::span<unsigned char const> bytes) {
    while (!bytes.empty()) {
        auto slice = bytes.first(std::min(bytes.size(), kWriteSliceBytes));
        TRY_VOID(core::write_all(fd, std::string_view(reinterpret_cast<char const*>(slice.data()), slice.size())));
        bytes = bytes.subspan(slice.size());
    }
    return {};
}

// Switches the descriptor to direct I/O when its file system allows it for this file and our buffers
// suit it; the length every direct write must then be a multiple of, or 0.
std::size_t start_direct(int fd) {
    struct statx facts {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &facts) != 0 || (facts.stx_mask & STATX_DIOALIGN) == 0)
        return 0; // a kernel older than 6.1 does not say, and direct I/O is then not tried
    auto const memory = facts.stx_dio_mem_align;
    auto const block = facts.stx_dio_offset_align;
    if (memory == 0 || block == 0 || kCopyBufferAlignment % memory != 0)
        return 0;
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)
        return 0;
    return block;
}

} // namespace

// Flushes the copy to the disk while it grows: each time another kFlushBytes have gone through the
// page cache, a thread of its own calls fdatasync, so the disk writes and flushes while the copy and
// the digest go on and the final fsync finds little left. (This disk does not flush while it writes, so
// a flush at the end came after all the writing; a 2 GiB import took 2.6 s that way and 1.8 s this way.)
// A failed flush is kept: the kernel tells a write error once per open file, so the final fsync could
// no longer see it.
class BackgroundFlush {
public:
    explicit BackgroundFlush(int fd)
        : m_fd(fd) {
        if (auto thread = core::spawn_named("quelvarn-import-flush", [this] { run(); }))
            m_thread = std::move(*thread);
    }
    ~BackgroundFlush() { stop(); }
    BackgroundFlush(BackgroundFlush const&) = delete;
    BackgroundFlush& operator=(BackgroundFlush const&) = delete;

    void written(std::uint64_t total) {
        {
            std::lock_guard lock(m_mutex);
            m_written = total;
        }
        m_changed.notify_all();
    }

    // Waits for a flush in progress; the first error a flush met, or 0.
    int stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_error;
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        std::uint64_t flushed = 0;
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || m_written - flushed >= kFlushBytes; });
            if (m_stopping)
                return;
            auto const written = m_written;
            lock.unlock();
            int const error = ::fdatasync(m_fd) == 0 ? 0 : errno;
            lock.lock();
            flushed = written;
            if (error != 0 && m_error == 0)
                m_error = error;
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_written = 0;
    bool m_stopping = false;
    int m_error = 0;
    core::Thread m_thread;
};

CopyBuffer::CopyBuffer(std::size_t bytes)
    : m_data(static_cast<unsigned char*>(std::aligned_alloc(kHugePageBytes, bytes)))
    , m_size(bytes) {
    if (!m_data)
        throw std::bad_alloc();
    // Huge pages where the system gives them (a hint; failure is harmless): a direct write from 4 KiB
    // pages is cut into requests of at most a few hundred pages, so the disk sees many small writes,
    // and a 2 GiB import took a third longer that way. The digest runs faster on them too.
    ::madvise(m_data.get(), m_size, MADV_HUGEPAGE);
    std::memset(m_data.get(), 0, m_size);
}

void CopyBuffer::Free::operator()(unsigned char* data) const {
    std::free(data);
}

CopyWriter::CopyWriter(int fd, Direct direct)
    : m_fd(fd)
    , m_direct_block(direct == Direct::WhenPossible ? start_direct(fd) : 0)
    , m_flush(std::make_unique<BackgroundFlush>(fd))
    , m_worker("quelvarn-import-write", [this](auto bytes) { m_outcome = write(bytes); }) {}

CopyWriter::~CopyWriter() = default;

void CopyWriter::begin(std::span<unsigned char const> bytes) {
    m_worker.begin(bytes);
}

core::Status CopyWriter::wait() {
    m_worker.wait();
    return std::exchange(m_outcome, {});
}

core::Status CopyWriter::write(std::span<unsigned char const> bytes) {
    if (direct()) {
        auto const address = reinterpret_cast<std::uintptr_t>(bytes.data());
        if (bytes.size() % m_direct_block == 0 && address % kCopyBufferAlignment == 0) {
            ssize_t written = 0;
            do
                written = ::write(m_fd, bytes.data(), bytes.size());
            while (written < 0 && errno == EINTR);
            // EINVAL: the file system refused direct I/O after all (nothing was written).
            if (written < 0 && errno != EINVAL)
                return core::fail(core::last_os_error());
            if (written > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(written));
                m_written += static_cast<std::size_t>(written);
                m_flush->written(m_written);
            }
            if (bytes.empty())
                return {};
        }
        // From here on the offset may be unaligned, so everything after goes through the page cache too.
        TRY_VOID(stop_direct());
    }
    TRY_VOID(write_in_slices(m_fd, bytes));
    m_written += bytes.size();
    m_flush->written(m_written);
    return {};
}

core::Status CopyWriter::stop_direct() {
    m_direct_block = 0;
    int const flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_DIRECT) != 0)
        return core::fail(core::last_os_error());
    return {};
}

core::Status CopyWriter::finish() {
    m_worker.wait();
    int error = m_flush->stop();
    if (error == 0 && ::fsync(m_fd) != 0)
        error = errno;
    if (error != 0)
        return core::fail(core::CoreError::io(fmt::format("cannot finish the copy: {}", core::os_error_text(error))));
    return {};
}

} // namespace quelvarn::models
