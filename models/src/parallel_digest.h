#pragma once
// A SHA-256 computation on its own thread, so a copy can hash a buffer while it writes the same buffer.
// One caller thread: begin a span, do other work with the (unchanged) span, wait, repeat; finish at the
// end. The destructor waits for a span in progress and joins the thread. When the thread cannot be
// started, begin hashes on the caller's thread.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <core/error.h>

#include "span_worker.h"

namespace quelvarn::models {

class ParallelDigest {
public:
    [[nodiscard]] static core::Result<std::unique_ptr<ParallelDigest>> start(std::string thread_name);
    ~ParallelDigest();
    ParallelDigest(ParallelDigest const&) = delete;
    ParallelDigest& operator=(ParallelDigest const&) = delete;

    // The span must stay unchanged until wait() returns.
    void begin(std::span<unsigned char const> bytes) { m_worker->begin(bytes); }
    void wait() { m_worker->wait(); }
    // 64 lower-case hexadecimal digits; call after wait().
    [[nodiscard]] core::Result<std::string> finish();

    struct Context;

private:
    ParallelDigest();

    std::unique_ptr<Context> m_context;
    // Made last and gone first: its thread updates the context.
    std::unique_ptr<SpanWorker> m_worker;
};

} // namespace quelvarn::models
