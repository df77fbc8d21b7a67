/*
 * Runs as a watcher process that kills the backend server once its parent process is gone.
 * Processes are matched by pid and start time, so a reused pid is not taken for the one being
 * watched. Every half second it quits if the server ended or its pid changed hands, waits on while
 * the parent lives, and otherwise kills the server after one more check that it is the same
 * process.
 */
#include <llama/guard.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <core/numbers.h>
#include <platform/process_facts.h>

namespace quelvarn::llama {

namespace {

std::optional<std::uint64_t> start_time_of(std::uint64_t pid) {
    auto identity = platform::process_identity(pid);
    return identity ? std::optional(identity->start_time) : std::nullopt;
}

} // namespace

int run_backend_guard(std::vector<std::string> const& args) {
    std::optional<std::uint64_t> parent;
    std::optional<std::uint64_t> server;
    std::optional<std::uint64_t> server_start;
    if (args.size() >= 3) {
        parent = core::parse_unsigned<std::uint64_t>(args[0], core::LeadingPlus::Allowed);
        server = core::parse_unsigned<std::uint64_t>(args[1], core::LeadingPlus::Allowed);
        server_start = core::parse_unsigned<std::uint64_t>(args[2], core::LeadingPlus::Allowed);
    }
    // Fewer than three arguments, or any that does not parse as an unsigned number, ends with exit
    // code 2.
    if (!parent || !server || !server_start) {
        std::fputs("usage: __quelvarn-backend-guard <parent pid> <backend pid> <backend start time>\n", stderr);
        return 2;
    }
    // Unknown when the parent is already gone: then any process holding its pid counts as the parent.
    auto parent_start = start_time_of(*parent);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (start_time_of(*server) != server_start)
            return 0;
        // The parent counts as alive when its pid has a process with the recorded start time, or
        // any process at all when none was recorded.
        if (auto now = start_time_of(*parent); now && (!parent_start || now == parent_start))
            continue;
        // Checked again just before the kill, so a server that ended meanwhile, with its pid gone
        // to another process, is not killed.
        if (start_time_of(*server) == server_start)
            platform::kill_process(*server);
        return 0;
    }
}

} // namespace quelvarn::llama
