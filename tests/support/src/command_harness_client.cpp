/*
 * Runs the command harness as a child process and talks to it in lines of JSON. Each request is
 * written to its stdin as one compact JSON object, and each stdout line is parsed and kept in a
 * HarnessOutcome, where tests look up replies by id and events by name. HarnessSession::start
 * spawns the program with pipes for stdin and stdout and a temporary file for stderr; send and
 * call write requests, and read_until pulls lines with a per-read timeout. finish closes stdin,
 * drains output to end of file, reaps the child and loads stderr, while the destructor kills and
 * reaps a child that was never finished and deletes the file.
 */
#include <test_support/command_harness_client.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "test_paths.h"

extern char** environ;

namespace quelvarn::test {

namespace {

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

core::Result<Pipe> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, and the dup2 copies onto 0 and 1 do
    // not carry the flag. Without it the child would hold the write end of its own stdin and never
    // see end of file when finish closes it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return core::fail(core::last_os_error());
    return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

core::Result<std::filesystem::path> make_error_file() {
    std::string name = (std::filesystem::temp_directory_path() / "quelvarn-harness-stderr-XXXXXX").string();
    // mkstemp fills in the XXXXXX in place to make a unique file; it is closed here and reopened
    // by start for the child's stderr.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return core::fail(core::last_os_error());
    ::close(fd);
    return std::filesystem::path(name);
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    // Retries waitpid when a signal interrupts it; a child ended by a signal, or a failed wait,
    // gives -1 instead of an exit code.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

core::Result<std::filesystem::path> command_harness_program() {
    // An empty build-time path means no harness was built.
    if (*QUELVARN_COMMAND_HARNESS == '\0')
        return core::fail(core::CoreError::not_found("this build has no command harness"));
    return std::filesystem::path(QUELVARN_COMMAND_HARNESS);
}

std::string harness_request(std::string_view command, core::Json args, std::optional<std::int64_t> id) {
    // OrderedJson keeps insertion order, so the line reads id (only when one is given), then cmd,
    // then args.
    core::OrderedJson request = core::OrderedJson::object();
    if (id)
        request["id"] = *id;
    request["cmd"] = command;
    request["args"] = std::move(args);
    return core::dump_compact(request);
}

std::optional<core::OrderedJson> HarnessOutcome::reply(std::int64_t id) const {
    // Returns the first line whose id equals the given one.
    for (auto const& line : lines)
        if (line.contains("id") && line["id"] == id)
            return line;
    return std::nullopt;
}

// Collects the payload of every line whose event matches, in arrival order.
std::vector<core::OrderedJson> HarnessOutcome::events(std::string_view name) const {
    std::vector<core::OrderedJson> payloads;
    for (auto const& line : lines)
        if (line.contains("event") && line["event"] == name)
            payloads.push_back(line["payload"]);
    return payloads;
}

core::Result<HarnessSession> HarnessSession::start(std::filesystem::path const& data_dir,
                                                   std::vector<std::string> const& extra_args,
                                                   std::chrono::milliseconds timeout) {
    auto program = TRY(command_harness_program());
    // A harness that ended early must show up as a failed write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto input = TRY(make_pipe());
    auto output = TRY(make_pipe());
    HarnessSession session;
    session.m_error_file = TRY(make_error_file());
    session.m_timeout = timeout;
    // The child's stderr goes to the file mkstemp already made, emptied by O_TRUNC.
    auto error_fd = TRY(core::open_fd(session.m_error_file, O_WRONLY | O_TRUNC));

    std::vector<std::string> arguments = {program.string(), data_dir.string()};
    arguments.insert(arguments.end(), extra_args.begin(), extra_args.end());
    // argv points into arguments, which stays alive until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error_fd.get(), STDERR_FILENO);
    // posix_spawn does not search PATH, so argv[0] is used as a path exactly as built.
    int const spawned = ::posix_spawn(&session.m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, hence
    // core_error_from_io(spawned).
    if (spawned != 0)
        return core::fail(core::core_error_from_io(spawned));
    // The parent keeps only the write end of stdin and the read end of stdout. The child's ends
    // and the stderr fd close when start returns, so the parent reads end of file once the child
    // closes its stdout or exits.
    session.m_input = std::move(input.write);
    session.m_output = std::move(output.read);
    return session;
}

// The moved-from session is left with pid -1 and an empty path, so its destructor neither kills
// the child nor deletes the stderr file.
HarnessSession::HarnessSession(HarnessSession&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_input(std::move(other.m_input))
    , m_output(std::move(other.m_output))
    , m_error_file(std::move(other.m_error_file))
    , m_timeout(other.m_timeout)
    , m_buffer(std::move(other.m_buffer))
    , m_sent(other.m_sent)
    , m_outcome(std::move(other.m_outcome)) {
    // A moved-from path is not guaranteed to be empty, so it is cleared explicitly.
    other.m_error_file.clear();
}

HarnessSession::~HarnessSession() {
    // A positive pid means finish was never reached; SIGKILL followed by waitpid leaves no zombie.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait_for_exit(m_pid);
    }
    if (!m_error_file.empty()) {
        std::error_code error;
        std::filesystem::remove(m_error_file, error);
    }
}

core::Status HarnessSession::send_line(std::string_view line) {
    if (!m_input.valid())
        return core::fail(core::CoreError::invalid_input("the harness's input is closed"));
    // m_sent is counted before the write, so a failed write still uses up a number; call relies on
    // this count.
    ++m_sent;
    return core::write_all(m_input.get(), std::string(line) + "\n");
}

core::Status HarnessSession::send(std::string_view command, core::Json args) {
    return send_line(harness_request(command, std::move(args)));
}

core::Result<std::optional<std::string>> HarnessSession::read_line() {
    // The timeout bounds this one call, not the whole session.
    auto const deadline = std::chrono::steady_clock::now() + m_timeout;
    for (;;) {
        // Lines already buffered by an earlier read are returned before anything new is read.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            auto line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // When less than a millisecond is left, the count truncates to zero and the wait ends.
        if (left.count() <= 0)
            return core::fail(core::CoreError::runtime("the harness did not answer in time"));
        pollfd ready{m_output.get(), POLLIN, 0};
        int const polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR)
            return core::fail(core::last_os_error());
        // A poll timeout or EINTR loops back to recheck the deadline.
        if (polled <= 0)
            continue;
        char chunk[4096];
        auto const got = ::read(m_output.get(), chunk, sizeof chunk);
        if (got < 0 && errno != EINTR)
            return core::fail(core::last_os_error());
        // End of file returns an empty optional; bytes after the last newline are not returned.
        if (got == 0)
            return std::optional<std::string>();
        if (got > 0)
            m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

core::Result<core::OrderedJson> HarnessSession::read_until(std::function<bool(core::OrderedJson const&)> const& match) {
    for (;;) {
        // Every parsed line is stored in the outcome, matched or not, so events that arrive before
        // a reply stay visible to events() and seen_or_read_until. A line that is not strict JSON
        // fails the call.
        auto line = TRY(read_line());
        if (!line)
            return core::fail(core::CoreError::runtime("the harness ended its output"));
        auto parsed = TRY(core::parse_ordered_json_strict(*line));
        m_outcome.lines.push_back(parsed);
        if (match(parsed))
            return parsed;
    }
}

core::Result<core::OrderedJson>
HarnessSession::seen_or_read_until(std::function<bool(core::OrderedJson const&)> const& match) {
    // Stored lines are searched first, so a line already returned by an earlier read can match
    // again.
    for (auto const& line : m_outcome.lines)
        if (match(line))
            return line;
    return read_until(match);
}

core::Result<core::OrderedJson> HarnessSession::call(std::string_view command, core::Json args) {
    TRY_VOID(send(command, std::move(args)));
    // The reply is matched on the number of lines sent so far, this request included: after two
    // send_line calls, call waits for id 3.
    auto const id = m_sent;
    return read_until([id](core::OrderedJson const& line) { return line.contains("id") && line["id"] == id; });
}

core::Result<HarnessOutcome> HarnessSession::finish() {
    // Closing stdin gives the harness end of file, which lets it finish and close its output.
    m_input.reset();
    for (;;) {
        auto line = TRY(read_line());
        if (!line)
            break;
        m_outcome.lines.push_back(TRY(core::parse_ordered_json_strict(*line)));
    }
    // Setting m_pid to -1 keeps the destructor from killing the child that was just reaped.
    m_outcome.status = wait_for_exit(std::exchange(m_pid, -1));
    m_outcome.error_output = TRY(core::read_file(m_error_file));
    return std::move(m_outcome);
}

core::Result<HarnessOutcome> run_command_harness(std::filesystem::path const& data_dir,
                                                 std::vector<std::string> const& requests,
                                                 std::vector<std::string> const& extra_args) {
    auto session = TRY(HarnessSession::start(data_dir, extra_args));
    // A harness that stopped at start-up reads nothing; what it wrote is in the outcome.
    for (auto const& request : requests)
        if (!session.send_line(request))
            break;
    return session.finish();
}

} // namespace quelvarn::test
