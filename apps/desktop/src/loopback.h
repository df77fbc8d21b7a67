#pragma once
// Small loopback TCP helpers for the instance exchange; every socket is close-on-exec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <core/error.h>
#include <core/fd.h>

namespace quelvarn::desktop {

// A socket listening on 127.0.0.1 at a port the system chooses, and that port.
core::Result<std::pair<core::UniqueFd, std::uint16_t>> listen_on_loopback();

// Connects to 127.0.0.1:port, giving up after `timeout`.
core::Result<core::UniqueFd> connect_to_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Reads up to a line feed (not kept), the end of the stream, or `limit` bytes, whichever comes
// first; fails when `timeout` passes first, counted for the whole line rather than for each read.
core::Result<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds timeout);

// The text without the White_Space characters at its end.
std::string_view without_trailing_white_space(std::string_view text);

// Writes all of `bytes` without raising SIGPIPE.
core::Status send_all(int fd, std::string_view bytes);

} // namespace quelvarn::desktop
