/*
 * Reads facts about processes from /proc and makes sure this process's standard descriptors are
 * open. process_identity checks the pid, takes the state and start ticks from /proc/<pid>/stat,
 * and converts the ticks to a start time using btime from /proc/stat and the clock-tick rate. It
 * adds the executable link when that can be read. process_alive and kill_process build on it, so
 * zombies and exited pids count as gone. The remaining functions read resident memory from statm
 * and this process's arguments from cmdline.
 */
#include <platform/process_facts.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/numbers.h>

namespace quelvarn::platform {

namespace {

// Valid pids are positive and fit pid_t; anything else names no process (and must never reach kill(2),
// where 0 and negative numbers address process groups).
std::optional<pid_t> as_pid(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The boot time in seconds since 1970 (the "btime" line of /proc/stat).
std::optional<std::uint64_t> boot_time() {
    auto text = core::read_file("/proc/stat");
    if (!text)
        return std::nullopt;
    std::string_view rest(*text);
    auto at = rest.find("\nbtime ");
    if (at == std::string_view::npos)
        return std::nullopt;
    // 7 is the length of "\nbtime "; because the match includes the leading newline, it can only
    // be a line that starts with btime.
    rest.remove_prefix(at + 7);
    // A btime line that is last in the file has no newline after it: find then returns npos and
    // substr takes the rest.
    return core::parse_unsigned<std::uint64_t>(rest.substr(0, rest.find('\n')));
}

// Fields after the command name, which may itself hold spaces and parentheses: parse after the last ')'.
struct StatFacts {
    char state;
    std::uint64_t start_ticks;
};

std::optional<StatFacts> read_stat(pid_t pid) {
    auto text = core::read_file(fmt::format("/proc/{}/stat", pid));
    if (!text)
        return std::nullopt;
    // rfind picks the last ')', so a command such as "a) b" cannot shift the fields that follow.
    auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // Field 3 is the state; field 22 the start time in clock ticks after boot.
    std::vector<std::string_view> fields;
    // Splits on spaces and newlines. The first token after ')' is stat field 3, so field 22 lands
    // at index 19.
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // At least 20 tokens are needed to reach index 19; fewer means a short or unexpected line.
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    auto ticks = core::parse_unsigned<std::uint64_t>(fields[19]);
    if (!ticks)
        return std::nullopt;
    return StatFacts{fields[0][0], *ticks};
}

} // namespace

std::optional<ProcessIdentity> process_identity(std::uint64_t pid) {
    auto checked = as_pid(pid);
    if (!checked)
        return std::nullopt;
    auto stat = read_stat(*checked);
    // 'Z' (zombie) and 'X' (dead) still have a stat entry but are no running program, so they are
    // reported as no process.
    if (!stat || stat->state == 'Z' || stat->state == 'X')
        return std::nullopt;
    auto boot = boot_time();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks_per_second <= 0)
        return std::nullopt;
    ProcessIdentity identity;
    // Integer division drops the fraction of a second: boot 1000 s, 12345 ticks at 100 per second
    // gives 1000 + 123 = 1123.
    identity.start_time = *boot + stat->start_ticks / static_cast<std::uint64_t>(ticks_per_second);
    std::error_code error;
    auto executable = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *checked), error);
    // When the link cannot be read, for example without permission, the identity is still
    // returned, just without an executable.
    if (!error)
        identity.executable = std::move(executable);
    return identity;
}

bool process_alive(std::uint64_t pid) {
    return process_identity(pid).has_value();
}

bool kill_process(std::uint64_t pid) {
    if (!process_alive(pid))
        return false;
    // process_alive has already run the pid through as_pid, so the cast cannot produce 0 or a
    // negative process-group address.
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::optional<std::uint64_t> process_resident_bytes(std::uint64_t pid) {
    auto checked = as_pid(pid);
    if (!checked)
        return std::nullopt;
    auto text = core::read_file(fmt::format("/proc/{}/statm", *checked));
    if (!text)
        return std::nullopt;
    std::string_view rest(*text);
    // statm begins with total size and then resident pages, both in pages: "5000 1200 …" with
    // 4096-byte pages gives 1200 × 4096 = 4915200.
    auto first_end = rest.find(' ');
    if (first_end == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(first_end + 1);
    auto pages = core::parse_unsigned<std::uint64_t>(rest.substr(0, rest.find(' ')));
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (!pages || page_size <= 0)
        return std::nullopt;
    return *pages * static_cast<std::uint64_t>(page_size);
}

void ensure_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD succeeds on any open descriptor. Only EBADF means the slot is closed; any other
        // error leaves the slot alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Inherited by children like any standard stream, so no close-on-exec. Without /dev/null there is
        // nothing better to put there.
        int const direction = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        // open takes the lowest free number. Lower slots were filled by earlier rounds, so the
        // result is normally fd itself.
        int const opened = ::open("/dev/null", direction | O_NOCTTY);
        // If open landed elsewhere, dup2 moves it onto fd and the extra descriptor is closed. If
        // open failed, the slot stays closed.
        if (opened >= 0 && opened != fd) {
            (void)::dup2(opened, fd);
            (void)::close(opened);
        }
    }
}

std::vector<std::string> process_arguments() {
    auto content = core::read_file("/proc/self/cmdline");
    std::vector<std::string> arguments;
    if (!content)
        return arguments;
    std::string_view rest = *content;
    // Arguments are NUL-terminated, so "a\0b\0" gives {"a","b"}. A final piece without its NUL is
    // kept through the npos branch.
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

} // namespace quelvarn::platform
