#pragma once
// The socket listing of the offline check: which sockets this program and its inference server hold,
// from lsof (or ss where lsof is missing), and whether a socket line names an address outside the
// loopback interface. Runs the tools on the caller's thread and waits for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarn::support {

// One line per socket of the two processes; none when neither tool could tell. `search_path` is a
// PATH-style list of folders in which the tools are looked for.
std::optional<std::vector<std::string>> offline_check(std::uint32_t own_pid, std::uint32_t server_pid,
                                                      std::string_view search_path);
// The same over the process's PATH.
std::optional<std::vector<std::string>> offline_check(std::uint32_t own_pid, std::uint32_t server_pid);

// lsof output: the header dropped, each line's words joined by single blanks.
std::vector<std::string> lsof_socket_lines(std::string_view output);
// ss -tunapH output: the lines of the two processes as "{protocol} {address} ({state})".
std::vector<std::string> ss_socket_lines(std::string_view output, std::uint32_t own_pid, std::uint32_t server_pid);

// True when the line's address (its last two words) names anything but 127.0.0.1, [::1] or localhost.
bool holds_outside_address(std::string_view line);

// "PASS  …", "FAIL  …" or "INCONCLUSIVE  …".
std::string offline_verdict(std::optional<std::vector<std::string>> const& lines);

} // namespace quelvarn::support
