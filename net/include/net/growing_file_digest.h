#pragma once
// The SHA-256 pass over a download's partial file, made while the file is still being written: a thread
// reads the file behind the writer, from its first byte to its end, so that checking a finished
// download costs only its last pieces instead of a second full read afterwards. The digest is that of
// the file as the file system holds it, a resumed prefix included, exactly as a pass after the
// download would compute it.
//
// One owner thread calls written() and finish(); the destructor stops and joins the reader. When the
// thread cannot be started (or ended without a result), finish() reads the whole file itself.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <core/error.h>
#include <core/thread.h>

namespace quelvarn::net {

class GrowingFileDigest {
public:
    explicit GrowingFileDigest(std::filesystem::path path);
    ~GrowingFileDigest();
    GrowingFileDigest(GrowingFileDigest const&) = delete;
    GrowingFileDigest& operator=(GrowingFileDigest const&) = delete;

    // The file now holds at least `length` bytes.
    void written(std::uint64_t length);
    // Reads on to the end of the file; 64 lower-case hexadecimal digits, or Io "cannot open {}: {}" or
    // "cannot read {}: {}".
    [[nodiscard]] core::Result<std::string> finish();

private:
    enum class Phase { Following, Finishing, Stopping };
    void run();
    core::Result<std::string> hash();

    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_available = 0;
    Phase m_phase = Phase::Following;
    std::optional<core::Result<std::string>> m_result;
    core::Thread m_thread;
};

} // namespace quelvarn::net
