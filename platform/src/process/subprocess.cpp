/*
 * Starts child programs with posix_spawn and manages them until they are reaped. spawn reads stdin
 * from /dev/null, routes stdout and stderr to /dev/null or to new pipes, can pass descriptor 3,
 * closes every descriptor above those, and can put the child in its own process group. Subprocess
 * holds the pid and the parent's pipe read ends, caches the exit status once reaped, and kills and
 * reaps a live child when destroyed or overwritten. The run_and_collect functions spawn, drain
 * both pipes together, wait for exit and return status and text. The bounded variant kills the
 * whole group at its deadline and keeps at most 4 MiB per stream.
 */
#include <platform/subprocess.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

// POSIX requires programs to declare environ themselves; it is the parent's environment, copied by
// environment_with.
extern char** environ;

namespace quelvarn::platform {

bool ExitStatus::success() const {
    // A child killed by a signal is never a success, even though no exit code exists.
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

int ExitStatus::code_or_minus_one() const {
    // Signal deaths and other non-exit statuses all map to -1.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw))
        return fmt::format("exit status {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int number = WTERMSIG(raw);
        // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number: 9
        // becomes "killed by signal 9 (SIGKILL)".
        char const* name = sigabbrev_np(number);
        return name ? fmt::format("killed by signal {} (SIG{})", number, name)
                    : fmt::format("killed by signal {}", number);
    }
    // Any other status, such as a stopped child, is shown as the raw number.
    return fmt::format("wait status {}", raw);
}

namespace {

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of unrelated children; the dup2 in the child's file actions
    // makes a copy without the flag on 1 or 2.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

} // namespace

// The result keeps each inherited entry whose name no override replaces, followed by the overrides
// in their given order. A name only matches when followed directly by '=': override "PATH" removes
// "PATH=…" but keeps "PATHEXT=…".
std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (auto const& [name, value] : overrides)
            replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
        if (!replaced)
            entries.emplace_back(text);
    }
    for (auto const& [name, value] : overrides)
        entries.push_back(name + "=" + value);
    return entries;
}

// The pointers point into texts, so texts must outlive the result and must not grow in the
// meantime; exec needs the final null.
std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

namespace {

// Owns the file actions for a single spawn; copies are deleted so init and destroy each run
// exactly once.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(FileActions const&) = delete;
    FileActions& operator=(FileActions const&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

    // The child's own process group, its id the child's pid.
    int lead_own_group() {
        // Process group 0 means a new group whose id is the child's pid; setpgroup only takes
        // effect once POSIX_SPAWN_SETPGROUP is set.
        int failed = posix_spawnattr_setpgroup(&m_attributes, 0);
        return failed ? failed : posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP);
    }

private:
    posix_spawnattr_t m_attributes;
};

} // namespace

// Every failure returns an errno-style number, whether from building the file actions, creating a
// pipe, or posix_spawn itself.
std::expected<Subprocess, int> Subprocess::spawn(SpawnOptions const& options) {
    FileActions actions;
    std::optional<Pipe> output_pipe;
    std::optional<Pipe> error_pipe;
    // stdin is always /dev/null, so the child never reads the parent's input.
    int failed = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    // In pipe mode, the pipe's write end is dup2'd onto target inside the child, while the read
    // end stays in pipe for the parent.
    auto route = [&](ChildStream stream, int target, std::optional<Pipe>& pipe) -> int {
        if (stream == ChildStream::Null)
            return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
        auto made = make_pipe();
        if (!made)
            return made.error();
        pipe = std::move(*made);
        return posix_spawn_file_actions_adddup2(actions.get(), pipe->write.get(), target);
    };
    if (!failed)
        failed = route(options.output, 1, output_pipe);
    if (!failed)
        failed = route(options.error, 2, error_pipe);
    // dup2 onto 3 clears close-on-exec, also when the descriptor already is 3.
    if (!failed && options.descriptor_3)
        failed = posix_spawn_file_actions_adddup2(actions.get(), *options.descriptor_3, 3);
    // Our own descriptors are close-on-exec already; this also covers any a library opened without it.
    if (!failed)
        failed = posix_spawn_file_actions_addclosefrom_np(actions.get(), options.descriptor_3 ? 4 : 3);
    SpawnAttributes attributes;
    if (!failed && options.own_process_group)
        failed = attributes.lead_own_group();
    // On an early return, any pipes already made are closed by their destructors.
    if (failed)
        return std::unexpected(failed);

    // argv[0] is the program path as given, followed by the caller's arguments.
    std::vector<std::string> argv_texts{options.program.string()};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto environment_texts = environment_with(options.environment);
    auto argv = exec_pointers(argv_texts);
    auto envp = exec_pointers(environment_texts);

    pid_t pid = -1;
    // posix_spawn runs the path exactly as given, with no PATH search.
    int result = posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (result != 0)
        return std::unexpected(result);
    // The write ends still held in output_pipe and error_pipe close when spawn returns. The child
    // is then the only writer, so the parent's reads reach end-of-file when it exits.
    Subprocess child;
    child.m_pid = pid;
    child.m_own_group = options.own_process_group;
    if (output_pipe)
        child.m_output = std::move(output_pipe->read);
    if (error_pipe)
        child.m_error = std::move(error_pipe->read);
    return child;
}

// The source keeps pid -1, so its destructor does nothing.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_own_group(other.m_own_group)
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_output(std::move(other.m_output))
    , m_error(std::move(other.m_error)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        // Any child this object already holds is killed and reaped first, so it is not left behind
        // unreaped.
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, -1);
        m_own_group = other.m_own_group;
        m_status = std::exchange(other.m_status, std::nullopt);
        m_output = std::move(other.m_output);
        m_error = std::move(other.m_error);
    }
    return *this;
}

Subprocess::~Subprocess() {
    kill_and_reap();
}

core::Result<std::optional<ExitStatus>> Subprocess::try_wait() {
    // A cached status is returned without another waitpid, because a reaped pid may already belong
    // to another process. A moved-from object (pid -1) yields no status.
    if (m_status || m_pid <= 0)
        return m_status;
    int raw = 0;
    pid_t got;
    do {
        // With WNOHANG, waitpid returns 0 while the child still runs; EINTR retries.
        got = ::waitpid(m_pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return core::fail(core::last_os_error());
    if (got == 0)
        return std::nullopt;
    m_status = ExitStatus{raw};
    return m_status;
}

core::Result<ExitStatus> Subprocess::wait() {
    if (m_status)
        return *m_status;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(m_pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return core::fail(core::last_os_error());
    // Caching the status lets later wait, try_wait and signal calls see that the child is gone.
    m_status = ExitStatus{raw};
    return *m_status;
}

bool Subprocess::signal(int signal_number) {
    // After the reap, the pid may name another process, so no signal is sent.
    if (m_pid <= 0 || m_status)
        return false;
    return ::kill(m_pid, signal_number) == 0;
}

void Subprocess::kill_and_reap() {
    if (m_pid <= 0 || m_status)
        return;
    // SIGKILL cannot be caught, so wait returns promptly; its result is not needed here.
    signal(SIGKILL);
    (void)wait();
}

void Subprocess::kill_group_and_reap() {
    if (m_pid <= 0 || m_status)
        return;
    // Only before the reap: until then the child's pid, and so its group's id, cannot be reused.
    if (m_own_group)
        (void)::kill(-m_pid, SIGKILL);
    kill_and_reap();
}

namespace {

using Clock = std::chrono::steady_clock;

// What a probe keeps of each stream: far more than any answer it reads, and a bound on a program
// that writes without end until its time is up.
constexpr std::size_t kKeptWithinLimit = 4 << 20;

// Milliseconds left for poll: -1 without a deadline, 0 once it has passed, otherwise at least 1.
int poll_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    // Rounding up avoids a busy loop: 1.5 ms left gives 2, not 1 or 0.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The 60-second cap keeps the value within int; the loop recomputes after every poll.
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 60'000));
}

// Reads both pipes to their end, keeping at most `keep` bytes of each; false when the deadline passed first.
bool drain_pipes(core::UniqueFd (&streams)[2], std::string (&texts)[2], std::size_t keep,
                 std::optional<Clock::time_point> deadline) {
    // Both pipes are read together so a child that fills one while we wait on the other cannot stall.
    while (streams[0].valid() || streams[1].valid()) {
        int const timeout = poll_timeout(deadline);
        if (timeout == 0)
            return false;
        pollfd polled[2];
        for (int index = 0; index < 2; ++index)
            polled[index] = {streams[index].get(), POLLIN, 0};
        // A stream already closed has fd -1, which poll skips and reports with revents 0.
        if (::poll(polled, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            // Any other poll failure stops reading and returns as though both streams had ended.
            break;
        }
        for (int index = 0; index < 2; ++index) {
            // revents also covers POLLHUP, where the read below returns 0 and the stream is
            // closed.
            if (!streams[index].valid() || polled[index].revents == 0)
                continue;
            char buffer[8192];
            auto got = ::read(streams[index].get(), buffer, sizeof buffer);
            if (got > 0)
                texts[index].append(buffer, std::min(static_cast<std::size_t>(got), keep - texts[index].size()));
            else if (got == 0 || errno != EINTR)
                streams[index].reset();
        }
    }
    return true;
}

// Waits until the child has ended (it is reaped then); false when the deadline passed first.
bool await_exit(Subprocess& child, std::optional<Clock::time_point> deadline) {
    // Without a deadline, the caller's wait() blocks until the exit.
    if (!deadline)
        return true; // wait() blocks for it
    // A pidfd becomes readable when the child ends; without one, look every 10 ms.
    core::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    while (true) {
        // Checking first means a child that has already ended is reaped without waiting.
        auto status = child.try_wait();
        if (!status || status->has_value())
            return true; // a failed wait is reported by wait()
        int const timeout = poll_timeout(deadline);
        if (timeout == 0)
            return false;
        pollfd polled{ended.get(), POLLIN, 0};
        if (ended.valid())
            (void)::poll(&polled, 1, timeout);
        else
            ::usleep(static_cast<useconds_t>(std::min(timeout, 10)) * 1000);
    }
}

std::expected<CollectedOutput, RunFailure> collect(SpawnOptions const& options, std::size_t keep,
                                                   std::optional<Clock::time_point> deadline) {
    auto child = Subprocess::spawn(options);
    if (!child)
        return std::unexpected(RunFailure{RunFailure::Kind::CannotRun, child.error()});
    // The read ends move out of the Subprocess, so draining closes them without touching the child
    // object.
    core::UniqueFd streams[2] = {child->take_output(), child->take_error()};
    std::string texts[2];
    // The pipes can reach end-of-file before the child exits, for example when it closes them
    // itself, so the exit is awaited separately. await_exit only runs once both pipes have ended.
    if (!drain_pipes(streams, texts, keep, deadline) || !await_exit(*child, deadline)) {
        // Killing the group as well stops any descendants that still hold the pipes or outlive the
        // child.
        child->kill_group_and_reap();
        return std::unexpected(RunFailure{RunFailure::Kind::TimedOut, 0});
    }
    // The child was already reaped when a deadline applied, and then this returns the cached
    // status.
    auto status = child->wait();
    if (!status)
        return std::unexpected(RunFailure{RunFailure::Kind::CannotRun, EIO});
    return CollectedOutput{*status, std::move(texts[0]), std::move(texts[1])};
}

} // namespace

std::expected<CollectedOutput, int> run_and_collect(std::filesystem::path const& program,
                                                    std::vector<std::string> const& args) {
    // Unlimited keep and no deadline: this blocks until the child closes both streams and exits,
    // and the child stays in the parent's process group.
    auto collected = collect({program, args, {}, ChildStream::Pipe, ChildStream::Pipe},
                             std::numeric_limits<std::size_t>::max(), std::nullopt);
    if (!collected)
        return std::unexpected(collected.error().error);
    return std::move(*collected);
}

std::expected<CollectedOutput, RunFailure> run_and_collect_within(std::filesystem::path const& program,
                                                                  std::vector<std::string> const& args,
                                                                  std::chrono::milliseconds limit) {
    SpawnOptions options{program, args, {}, ChildStream::Pipe, ChildStream::Pipe};
    // Its own group lets a timeout kill every descendant together with the child.
    options.own_process_group = true;
    return collect(options, kKeptWithinLimit, Clock::now() + limit);
}

} // namespace quelvarn::platform
