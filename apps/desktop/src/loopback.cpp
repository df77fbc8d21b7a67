#include "loopback.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <core/text.h>

namespace quelvarn::desktop {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

core::Result<core::UniqueFd> new_tcp_socket(int extra_flags) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
    if (!fd.valid())
        return core::fail(core::last_os_error());
    return fd;
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero: a negative poll timeout would wait forever, while zero returns at once and
    // is reported as a timeout.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
core::Status wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        // The wait is recomputed on each pass, so retries after EINTR never extend the deadline.
        int ready = ::poll(&entry, 1, milliseconds_left(deadline));
        if (ready > 0)
            return {};
        if (ready == 0)
            return core::fail(core::core_error_from_io(ETIMEDOUT));
        if (errno != EINTR)
            return core::fail(core::last_os_error());
    }
}

} // namespace

core::Result<std::pair<core::UniqueFd, std::uint16_t>> listen_on_loopback() {
    auto fd = TRY(new_tcp_socket(0));
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    auto address = loopback_address(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return core::fail(core::last_os_error());
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return core::fail(core::last_os_error());
    return std::pair{std::move(fd), ntohs(address.sin_port)};
}

core::Result<core::UniqueFd> connect_to_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto fd = TRY(new_tcp_socket(SOCK_NONBLOCK));
    auto address = loopback_address(port);
    // On a non-blocking socket connect normally reports EINPROGRESS; only other errors fail at
    // once.
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return core::fail(core::last_os_error());
        TRY_VOID(wait_for(fd.get(), POLLOUT, deadline));
        int error = 0;
        socklen_t length = sizeof error;
        // Once the socket is writable, SO_ERROR holds the result of the pending connect.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return core::fail(core::last_os_error());
        if (error != 0)
            return core::fail(core::core_error_from_io(error));
    }
    // Back to blocking for the caller's writes; reads wait with poll and their own deadline.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return core::fail(core::last_os_error());
    return fd;
}

core::Result<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    char buffer[256];
    // Example: with limit 256, a peer sending 300 bytes with no line feed yields the first 256
    // bytes and no error.
    while (line.size() < limit) {
        TRY_VOID(wait_for(fd, POLLIN, deadline));
        // Each read asks for no more than the limit still allows, so the line never exceeds it.
        // MSG_DONTWAIT keeps a spurious wake-up from blocking; EAGAIN returns to poll.
        auto got = ::recv(fd, buffer, std::min(sizeof buffer, limit - line.size()), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return core::fail(core::last_os_error());
        }
        // The peer closed the stream: whatever was read so far is returned, possibly empty.
        if (got == 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        // Bytes after the line feed in the same chunk are dropped.
        if (auto end = chunk.find('\n'); end != std::string_view::npos) {
            line.append(chunk.substr(0, end));
            break;
        }
        line.append(chunk);
    }
    return line;
}

std::string_view without_trailing_white_space(std::string_view text) {
    auto trimmed = core::trim_white_space(text);
    // Text made only of white space gives an empty view.
    if (trimmed.empty())
        return {};
    // Cuts at the end of the trimmed part while keeping leading white space: "  ok \n" gives "
    // ok".
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

core::Status send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return core::fail(core::last_os_error());
        }
        // A partial send advances the view and the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

} // namespace quelvarn::desktop
