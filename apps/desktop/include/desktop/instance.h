#pragma once
// One window copy per data folder: an advisory lock on instance.lock, and a loopback port with a
// per-run token published in instance.port so that a later copy can ask this one to show its window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/fd.h>

namespace quelvarn::platform {
class AppHandle;
}

namespace quelvarn::desktop {

inline constexpr std::string_view kInstanceLogTarget = "quelvarn_desktop::instance";

// What the first copy keeps for the life of the process. Move-only; the token is never logged.
struct InstanceGuard {
    core::UniqueFd lock_file; // holds the lock until the process ends
    std::string token;        // 32 lower-case hexadecimal characters
    core::UniqueFd listener;  // invalid when publishing the port failed or the listener took it
};

struct InstanceOutcome {
    enum class Kind {
        FirstCopy,  // `guard` is set
        SecondCopy, // another copy holds the folder; it was asked to show its window
        NoCheck,    // the check could not be made; start without protection
    };
    Kind kind;
    std::optional<InstanceGuard> guard;
    bool shown = false; // SecondCopy: the other copy answered "ok"
};

// The whole step on a data folder, on the main thread before the window exists. Logs its own
// warnings; the second copy's hand-over is done (and logged) before it returns.
InstanceOutcome run_instance_step(std::filesystem::path const& data_dir);

// Two 64-bit halves from the secure random source, as 32 lower-case hexadecimal characters.
core::Result<std::string> make_instance_token();

struct PublishedInstance {
    std::uint16_t port;
    std::string token;
};

// instance.port's content: trimmed, "{port} {token}" with a decimal port (an optional leading '+').
std::optional<PublishedInstance> parse_instance_port_file(std::string_view content);

// The second copy's request to the copy published in `port_file`; true when it answered "ok".
// Every failure (no file, refused, time-out, another answer) is just false. Blocks up to ~4 s.
bool ask_first_copy_to_show(std::filesystem::path const& port_file);

// Reads one request line from `connection` (256 bytes and 2 seconds for the whole line at most) and,
// when it is "show {token}", shows the window and answers "ok". Closes the connection.
void handle_instance_connection(core::UniqueFd connection, std::string_view token, platform::AppHandle& app);

// The accept loop of the `quelvarn-instance` thread: one connection at a time, forever.
[[noreturn]] void serve_instance_requests(core::UniqueFd listener, std::string token, platform::AppHandle& app);

// Starts `quelvarn-instance` (never joined) with the guard's listening socket; `app` must live for
// the rest of the process. Fails when the guard has no socket or the thread cannot start; the
// socket is closed then.
core::Status start_instance_listener(InstanceGuard& guard, platform::AppHandle& app);

} // namespace quelvarn::desktop
