#include "output_reader.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace quelvarn::documents {

namespace {

// Room for the reply of a whole kept text set aside at once: memory that is set aside but never
// written costs nothing, and a reply read into it is neither copied nor grown through fresh memory.
constexpr std::size_t kReserveBytes = std::size_t{8} << 20;
constexpr std::size_t kReadBytes = 65536;

} // namespace

std::string read_child_output(core::UniqueFd pipe, std::size_t cap, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    std::string bytes;
    bytes.reserve(std::min(cap, kReserveBytes));
    while (bytes.size() < cap) {
        auto const left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero())
            break;
        pollfd polled{pipe.get(), POLLIN, 0};
        // Rounded up, so a wait never ends a little before the deadline and spins.
        int const ready = ::poll(&polled, 1, static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 60'000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        auto const want = std::min(kReadBytes, cap - bytes.size());
        ssize_t got = 0;
        int error = 0;
        bytes.resize_and_overwrite(bytes.size() + want, [&](char* data, std::size_t size) {
            got = ::read(pipe.get(), data + size - want, want);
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

} // namespace quelvarn::documents
