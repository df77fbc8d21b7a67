/*
 * Keeps one running copy per data folder and lets a later copy ask that one to show its window.
 * run_instance_step creates the data folder, opens instance.lock and tries a non-blocking
 * exclusive flock. The copy that gets the lock makes a random token, listens on a loopback port
 * and publishes "port token" in instance.port. A copy that finds the lock held reads that file,
 * connects, sends "show <token>" and waits for "ok". Any other failure gives NoCheck, and the app
 * then starts without the single-copy check.
 */
#include <desktop/instance.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <desktop/paths.h>

#include "loopback.h"

namespace quelvarn::desktop {

namespace {

// Bounds the connect and the reply read separately, so an unresponsive first copy holds up a
// second copy by at most about four seconds.
constexpr auto kHandOverTimeout = std::chrono::seconds(2);

void warn_no_check(core::CoreError const& error) {
    core::log_warn(kInstanceLogTarget, "could not check for another copy on this data folder",
                   {{"error", error.display()}});
}

// Port and token go to instance.port through instance.port.tmp and a rename, owner-only.
core::Status publish_port(std::filesystem::path const& data_dir, std::uint16_t port, std::string const& token) {
    auto port_file = data_dir / "instance.port";
    auto temporary = data_dir / "instance.port.tmp";
    // A leftover temporary file would keep its old permission bits through the truncation.
    ::unlink(temporary.c_str());
    // Only a copy running now reads it, so it is not worth a wait for the disk before the window shows.
    TRY_VOID(core::write_file_atomic(port_file, fmt::format("{} {}\n", port, token),
                                     {.mode = 0600, .flush_to_disk = false}));
    ::chmod(port_file.c_str(), 0600);
    return {};
}

InstanceOutcome become_first_copy(std::filesystem::path const& data_dir, core::UniqueFd lock_file) {
    // The guard owns the lock descriptor from the start, so this copy keeps the lock even when
    // publishing fails below.
    InstanceGuard guard{.lock_file = std::move(lock_file), .token = {}, .listener = {}};
    // Any failing TRY leaves this lambda at once. The listener is moved into the guard only after
    // the port file is written, so a guard holds a listener only when a second copy can find it.
    auto published = [&]() -> core::Status {
        guard.token = TRY(make_instance_token());
        auto [listener, port] = TRY(listen_on_loopback());
        TRY_VOID(publish_port(data_dir, port, guard.token));
        guard.listener = std::move(listener);
        return {};
    }();
    // A publishing failure is not fatal: this is still the first copy, it just cannot be reached
    // by later copies.
    if (!published)
        core::log_warn(kInstanceLogTarget, "a second copy will not be able to show this window",
                       {{"error", published.error().display()}});
    return {.kind = InstanceOutcome::Kind::FirstCopy, .guard = std::move(guard), .shown = false};
}

InstanceOutcome hand_over(std::filesystem::path const& data_dir) {
    // shown is false when the port file is missing or malformed, the connection fails, or the
    // reply is not "ok".
    bool shown = ask_first_copy_to_show(data_dir / "instance.port");
    core::log_info(kInstanceLogTarget, "Quelvarn is already running with this data folder; not opening a second window",
                   {{"shown", shown}});
    return {.kind = InstanceOutcome::Kind::SecondCopy, .guard = std::nullopt, .shown = shown};
}

} // namespace

core::Result<std::string> make_instance_token() {
    // 16 random bytes in hex give a 32-character token.
    auto bytes = TRY(core::secure_random_bytes(16));
    return core::to_hex(bytes.data(), bytes.size());
}

InstanceOutcome run_instance_step(std::filesystem::path const& data_dir) {
    if (auto created = create_data_dir(data_dir); !created) {
        warn_no_check(created.error());
        return {.kind = InstanceOutcome::Kind::NoCheck, .guard = std::nullopt, .shown = false};
    }
    auto lock_path = data_dir / "instance.lock";
    // O_CREAT's 0600 applies only to a new file; the fchmod below also narrows an existing lock
    // file to owner-only.
    auto lock_file = core::open_fd(lock_path, O_RDWR | O_CREAT, 0600);
    if (!lock_file) {
        warn_no_check(lock_file.error());
        return {.kind = InstanceOutcome::Kind::NoCheck, .guard = std::nullopt, .shown = false};
    }
    ::fchmod(lock_file->get(), 0600);
    // LOCK_NB makes this return at once. The lock lasts as long as the descriptor stays open
    // inside the returned guard.
    if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) == 0)
        return become_first_copy(data_dir, std::move(*lock_file));
    // EWOULDBLOCK means another process holds the lock; this copy closes its own descriptor and
    // asks that one to show itself.
    if (errno == EWOULDBLOCK) {
        lock_file->reset();
        return hand_over(data_dir);
    }
    // Any other flock error means the check cannot be made.
    warn_no_check(core::last_os_error());
    return {.kind = InstanceOutcome::Kind::NoCheck, .guard = std::nullopt, .shown = false};
}

// Example: "  5123 abcd\n" trims to "5123 abcd" and gives port 5123 and token "abcd". The token is
// everything after the first space and may itself contain spaces.
std::optional<PublishedInstance> parse_instance_port_file(std::string_view content) {
    auto trimmed = core::trim_white_space(content);
    auto space = trimmed.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto digits = trimmed.substr(0, space);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    // One leading '+' is allowed; any other non-digit, including a sign, rejects the line.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint16_t port = 0;
    // from_chars into a uint16_t fails on values above 65535, so "70000 t" gives nullopt.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return PublishedInstance{port, std::string(trimmed.substr(space + 1))};
}

bool ask_first_copy_to_show(std::filesystem::path const& port_file) {
    auto content = core::read_file(port_file);
    // Content that is not valid UTF-8 is treated like a missing file.
    if (!content || !core::is_valid_utf8(*content))
        return false;
    auto published = parse_instance_port_file(*content);
    if (!published)
        return false;
    auto connection = connect_to_loopback(published->port, kHandOverTimeout);
    if (!connection || !send_all(connection->get(), fmt::format("show {}\n", published->token)))
        return false;
    auto answer = read_line(connection->get(), 256, kHandOverTimeout);
    // The line feed is already gone, and trailing white space is ignored, so "ok\r" also counts as
    // success.
    return answer && without_trailing_white_space(*answer) == "ok";
}

} // namespace quelvarn::desktop
