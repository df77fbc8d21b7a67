#pragma once
// Reads a child's standard output on a thread of its own, so that a child printing a large reply
// never blocks on a full pipe while its parent polls it. The thread owns the pipe and the buffer;
// the owner can always stop it, so a reader never outlives its owner, even when something else
// keeps the pipe open.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <core/error.h>
#include <core/fd.h>
#include <core/thread.h>

namespace quelvarn::documents {

class OutputReader {
public:
    // Starts reading `pipe` until its end, a read error or `cap` bytes.
    [[nodiscard]] static core::Result<OutputReader> start(core::UniqueFd pipe, std::size_t cap);

    OutputReader(OutputReader&&) noexcept = default;
    OutputReader& operator=(OutputReader&&) = delete;
    OutputReader(OutputReader const&) = delete;
    OutputReader& operator=(OutputReader const&) = delete;
    // Stops the thread and joins it.
    ~OutputReader();

    // Waits for the reader to end on its own until `deadline`, then stops it; the bytes it read.
    std::string finish(std::chrono::steady_clock::time_point deadline);

private:
    struct Shared;
    OutputReader(std::shared_ptr<Shared> shared, core::Thread thread);
    void stop_and_join();

    std::shared_ptr<Shared> m_shared;
    core::Thread m_thread;
};

} // namespace quelvarn::documents
