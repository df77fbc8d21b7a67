#include "output_reader.h"

#include <algorithm>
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

// Room for the reply of a whole kept text set aside at once: memory that is set aside but never
// written costs nothing, and a reply read into it is neither copied nor grown through fresh memory.
constexpr std::size_t kReserveBytes = std::size_t{8} << 20;
constexpr std::size_t kReadBytes = 65536;

// Reads until the end of the pipe, a read error, the cap, or a raised stop event.
std::string read_pipe(int pipe, int stop_event, std::size_t cap) {
    std::string bytes;
    bytes.reserve(std::min(cap, kReserveBytes));
    while (bytes.size() < cap) {
        pollfd polled[2] = {{pipe, POLLIN, 0}, {stop_event, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (polled[1].revents != 0)
            break;
        auto const want = std::min(kReadBytes, cap - bytes.size());
        ssize_t got = 0;
        int error = 0;
        bytes.resize_and_overwrite(bytes.size() + want, [&](char* data, std::size_t size) {
            got = ::read(pipe, data + size - want, want);
            error = errno;
            return size - want + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        });
        if (got < 0 && error == EINTR)
            continue;
        if (got <= 0)
            break;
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
