/*
 * Serves the first copy's side of the hand-over. start_instance_listener moves the published
 * listening socket into a detached, named thread that accepts connections forever, one after
 * another. Each connection gets a single line, read within two seconds and 256 bytes. Only an
 * exact "show <token>" match, compared without an early exit, shows the main window and answers
 * "ok"; any other line closes the connection without a reply.
 */
#include <desktop/instance.h>

#include <cerrno>
#include <sys/socket.h>
#include <thread>

#include <core/log.h>
#include <core/text.h>
#include <core/thread.h>
#include <platform/app_handle.h>

#include "loopback.h"

namespace quelvarn::desktop {

namespace {

constexpr std::size_t kRequestLimit = 256;
constexpr auto kRequestTimeout = std::chrono::seconds(2);

// Compares without stopping at the first difference, so the answer time tells nothing of the token.
bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t index = 0; index < a.size(); ++index)
        difference |= static_cast<unsigned char>(a[index] ^ b[index]);
    return difference == 0;
}

} // namespace

void handle_instance_connection(core::UniqueFd connection, std::string_view token, platform::AppHandle& app) {
    auto line = read_line(connection.get(), kRequestLimit, kRequestTimeout);
    if (!line || !core::is_valid_utf8(*line))
        return;
    std::string expected = "show ";
    expected += token;
    // Trailing white space is dropped before comparing, so "show <token>\r" also matches.
    if (!same_bytes(without_trailing_white_space(*line), expected))
        return;
    core::log_info(kInstanceLogTarget, "another copy was started on this data folder; showing this window");
    app.show_main_window();
    (void)send_all(connection.get(), "ok\n");
}

void serve_instance_requests(core::UniqueFd listener, std::string token, platform::AppHandle& app) {
    for (;;) {
        // SOCK_CLOEXEC keeps accepted connections out of child processes started later.
        core::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            // A lasting failure (no descriptors left) would otherwise spin this thread.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Connections are handled one at a time on this thread, so a silent client delays the next
        // one by up to the two-second read timeout.
        handle_instance_connection(std::move(connection), token, app);
    }
}

core::Status start_instance_listener(InstanceGuard& guard, platform::AppHandle& app) {
    if (!guard.listener.valid())
        return core::fail(core::CoreError::io("this copy publishes no port"));
    auto listener = std::make_shared<core::UniqueFd>(std::move(guard.listener));
    auto thread = TRY(core::spawn_named("quelvarn-instance", [listener, token = guard.token, &app]() mutable {
        serve_instance_requests(std::move(*listener), std::move(token), app);
    }));
    // The loop never returns, so the detached thread runs until the process ends.
    thread.detach();
    return {};
}

} // namespace quelvarn::desktop
