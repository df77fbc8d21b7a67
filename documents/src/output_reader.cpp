#include "output_reader.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <core/thread.h>

namespace quelvarn::documents {

struct OutputReader::Shared {
    core::UniqueFd stop_event;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string bytes;
};

namespace {

// Reads until the end of the pipe, a read error, the cap, or a raised stop event.
std::string read_pipe(int pipe, int stop_event, std::size_t cap) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < cap) {
        pollfd polled[2] = {{pipe, POLLIN, 0}, {stop_event, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[1].revents != 0)
            break;
        auto const want = std::min(sizeof buffer, cap - bytes.size());
        auto const got = ::read(pipe, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

} // namespace

core::Result<OutputReader> OutputReader::start(core::UniqueFd pipe, std::size_t cap) {
    auto shared = std::make_shared<Shared>();
    shared->stop_event = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!shared->stop_event.valid())
        return core::fail(core::last_os_error());
    auto owned_pipe = std::make_shared<core::UniqueFd>(std::move(pipe));
    auto thread = TRY(core::spawn_named("quelvarn-pdf-output", [shared, owned_pipe, cap] {
        auto bytes = read_pipe(owned_pipe->get(), shared->stop_event.get(), cap);
        owned_pipe->reset();
        std::lock_guard lock(shared->mutex);
        shared->bytes = std::move(bytes);
        shared->done = true;
        shared->ended.notify_all();
    }));
    return OutputReader(std::move(shared), std::move(thread));
}

OutputReader::OutputReader(std::shared_ptr<Shared> shared, core::Thread thread)
    : m_shared(std::move(shared))
    , m_thread(std::move(thread)) {}

OutputReader::~OutputReader() {
    stop_and_join();
}

void OutputReader::stop_and_join() {
    if (!m_thread.joinable())
        return;
    std::uint64_t const one = 1;
    (void)!::write(m_shared->stop_event.get(), &one, sizeof one);
    m_thread.join();
}

std::string OutputReader::finish(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ended.wait_until(lock, deadline, [&] { return m_shared->done; });
    }
    stop_and_join();
    std::lock_guard lock(m_shared->mutex);
    return std::move(m_shared->bytes);
}

} // namespace quelvarn::documents
