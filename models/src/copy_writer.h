#pragma once
// Where an import's bytes go on their way into the models folder. While the file system allows it they
// go from the caller's buffer straight to the disk (direct I/O): no copy of them is made in the page
// cache, so there is none to write back later. That copy into freshly allocated cache pages was the
// most expensive part of an import here, more than reading and hashing together. Whatever direct I/O
// cannot take (a file system without it, a length that is not a whole number of its blocks, as at the
// file's end, a short or refused write) goes through the page cache from then on, flushed while the
// copy grows so that the final fsync finds little left.
//
// One writer per file, used by one thread; the bytes are appended at the descriptor's offset. A write
// runs on a thread of its own, so that the caller can read the next buffer meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <core/error.h>

#include "span_worker.h"

namespace quelvarn::models {

// Buffers handed to CopyWriter are aligned to this, which direct I/O needs of the memory it reads.
inline constexpr std::size_t kCopyBufferAlignment = 4096;

// A zero-filled buffer aligned to kCopyBufferAlignment (and to a huge page); `bytes` must be a multiple of
// the huge page size, 2 MiB.
class CopyBuffer {
public:
    explicit CopyBuffer(std::size_t bytes);
    std::span<unsigned char> bytes() const { return {m_data.get(), m_size}; }

private:
    struct Free {
        void operator()(unsigned char* data) const;
    };
    std::unique_ptr<unsigned char, Free> m_data;
    std::size_t m_size;
};

class BackgroundFlush;

class CopyWriter {
public:
    enum class Direct { WhenPossible, Never };
    CopyWriter(int fd, Direct direct);
    ~CopyWriter();
    CopyWriter(CopyWriter const&) = delete;
    CopyWriter& operator=(CopyWriter const&) = delete;

    // Starts appending all of `bytes`, which must stay unchanged until wait() returns.
    void begin(std::span<unsigned char const> bytes);
    // The outcome of the write begun last; the failure carries the system's text.
    [[nodiscard]] core::Status wait();
    // Waits for a flush in progress, then makes the whole file durable; Io "cannot finish the copy: …",
    // also for a background flush that failed.
    [[nodiscard]] core::Status finish();
    // Whether writes still go straight to the disk.
    bool direct() const { return m_direct_block != 0; }

private:
    core::Status write(std::span<unsigned char const> bytes);
    core::Status stop_direct();

    int m_fd;
    std::size_t m_direct_block = 0; // the length every direct write must be a multiple of; 0: none
    std::uint64_t m_written = 0;
    std::unique_ptr<BackgroundFlush> m_flush;
    core::Status m_outcome;
    // Made last and gone first: its thread uses everything above.
    SpanWorker m_worker;
};

} // namespace quelvarn::models
