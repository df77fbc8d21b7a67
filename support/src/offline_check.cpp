#include <support/offline_check.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <core/chat.h>
#include <core/companion.h>
#include <core/text.h>
#include <platform/subprocess.h>

namespace quelvarn::support {

namespace {

// posix_spawn does not search PATH, so the tools are looked up here.
std::optional<std::filesystem::path> find_tool(std::string_view name, std::string_view search_path) {
    while (true) {
        auto end = search_path.find(':');
        auto folder = search_path.substr(0, end);
        if (!folder.empty() && folder.front() == '/') {
            auto candidate = std::filesystem::path(folder) / name;
            if (core::is_executable_file(candidate))
                return candidate;
        }
        if (end == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(end + 1);
    }
}

std::string joined_words(std::string_view line) {
    std::string joined;
    for (auto word : core::split_words(line)) {
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    return joined;
}

template <typename Visit> void for_each_line(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        visit(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

bool is_any_peer(std::string_view peer) {
    constexpr std::array<std::string_view, 6> kAnyPeer = {"*", "*:*", "0.0.0.0:0", "0.0.0.0:*", "[::]:0", "[::]:*"};
    return std::ranges::find(kAnyPeer, peer) != kAnyPeer.end();
}

bool is_loopback_piece(std::string_view piece) {
    return piece.starts_with("127.0.0.1:") || piece.starts_with("[::1]:") || piece.starts_with("localhost:");
}

} // namespace

std::vector<std::string> lsof_socket_lines(std::string_view output) {
    auto text = core::lossy_utf8(output);
    std::vector<std::string> lines;
    bool header = true;
    for_each_line(std::string_view(text), [&](std::string_view line) {
        if (std::exchange(header, false))
            return;
        if (auto joined = joined_words(line); !joined.empty())
            lines.push_back(std::move(joined));
    });
    return lines;
}

std::vector<std::string> ss_socket_lines(std::string_view output, std::uint32_t own_pid, std::uint32_t server_pid) {
    auto text = core::lossy_utf8(output);
    auto const own_marker = fmt::format("pid={},", own_pid);
    auto const server_marker = fmt::format("pid={},", server_pid);
    std::vector<std::string> lines;
    for_each_line(std::string_view(text), [&](std::string_view line) {
        if (line.find(own_marker) == std::string_view::npos && line.find(server_marker) == std::string_view::npos)
            return;
        auto words = core::split_words(line);
        if (words.size() < 6)
            return;
        auto const local = words[4];
        auto const peer = words[5];
        auto address = is_any_peer(peer) ? std::string(local) : fmt::format("{}->{}", local, peer);
        lines.push_back(fmt::format("{} {} ({})", words[0], address, words[1]));
    });
    return lines;
}

std::optional<std::vector<std::string>> offline_check(std::uint32_t own_pid, std::uint32_t server_pid,
                                                      std::string_view search_path) {
    if (auto lsof = find_tool("lsof", search_path)) {
        auto ran =
            platform::run_and_collect(*lsof, {"-nP", "-a", "-i", "-p", fmt::format("{},{}", own_pid, server_pid)});
        if (ran)
            return lsof_socket_lines(ran->output);
    }
    auto ss = find_tool("ss", search_path);
    if (!ss)
        return std::nullopt;
    auto ran = platform::run_and_collect(*ss, {"-tunapH"});
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ss_socket_lines(ran->output, own_pid, server_pid);
}

std::optional<std::vector<std::string>> offline_check(std::uint32_t own_pid, std::uint32_t server_pid) {
    char const* path = std::getenv("PATH");
    return offline_check(own_pid, server_pid, path ? path : "");
}

bool holds_outside_address(std::string_view line) {
    auto words = core::split_words(line);
    std::string tail;
    if (words.size() >= 2)
        tail = fmt::format("{} {}", words.back(), words[words.size() - 2]);
    else if (words.size() == 1)
        tail = std::string(words.front());
    std::string_view rest = tail;
    while (!rest.empty()) {
        auto end = rest.find_first_of(">- ");
        auto piece = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (piece.find(':') != std::string_view::npos && !is_loopback_piece(piece))
            return true;
    }
    return false;
}

std::string offline_verdict(std::optional<std::vector<std::string>> const& lines) {
    if (!lines || lines->empty())
        return "INCONCLUSIVE  the system did not report the processes' sockets (lsof, ss or netstat unavailable), "
               "so nothing was verified";
    if (std::ranges::any_of(*lines, [](std::string const& line) { return holds_outside_address(line); }))
        return "FAIL  a non-loopback socket was found";
    return "PASS  neither process holds a socket outside 127.0.0.1";
}

} // namespace quelvarn::support
