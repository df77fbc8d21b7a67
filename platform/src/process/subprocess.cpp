#include <platform/subprocess.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace quelvarn::platform {

bool ExitStatus::success() const {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

int ExitStatus::code_or_minus_one() const {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw))
        return fmt::format("exit status {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        int number = WTERMSIG(raw);
        char const* name = sigabbrev_np(number);
        return name ? fmt::format("killed by signal {} (SIG{})", number, name)
                    : fmt::format("killed by signal {}", number);
    }
    return fmt::format("wait status {}", raw);
}

namespace {

struct Pipe {
    core::UniqueFd read;
    core::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

} // namespace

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

std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

namespace {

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

} // namespace

std::expected<Subprocess, int> Subprocess::spawn(SpawnOptions const& options) {
    FileActions actions;
    std::optional<Pipe> output_pipe;
    std::optional<Pipe> error_pipe;
    int failed = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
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
    if (failed)
        return std::unexpected(failed);

    std::vector<std::string> argv_texts{options.program.string()};
    argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
    auto environment_texts = environment_with(options.environment);
    auto argv = exec_pointers(argv_texts);
    auto envp = exec_pointers(environment_texts);

    pid_t pid = -1;
    int result = posix_spawn(&pid, options.program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (result != 0)
        return std::unexpected(result);
    Subprocess child;
    child.m_pid = pid;
    if (output_pipe)
        child.m_output = std::move(output_pipe->read);
    if (error_pipe)
        child.m_error = std::move(error_pipe->read);
    return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_output(std::move(other.m_output))
    , m_error(std::move(other.m_error)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, -1);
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
    if (m_status || m_pid <= 0)
        return m_status;
    int raw = 0;
    pid_t got;
    do {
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
    m_status = ExitStatus{raw};
    return *m_status;
}

bool Subprocess::signal(int signal_number) {
    if (m_pid <= 0 || m_status)
        return false;
    return ::kill(m_pid, signal_number) == 0;
}

void Subprocess::kill_and_reap() {
    if (m_pid <= 0 || m_status)
        return;
    signal(SIGKILL);
    (void)wait();
}

std::expected<CollectedOutput, int> run_and_collect(std::filesystem::path const& program,
                                                    std::vector<std::string> const& args) {
    auto child = Subprocess::spawn({program, args, {}, ChildStream::Pipe, ChildStream::Pipe});
    if (!child)
        return std::unexpected(child.error());
    core::UniqueFd streams[2] = {child->take_output(), child->take_error()};
    std::string texts[2];
    // Both pipes are read together so a child that fills one while we wait on the other cannot stall.
    while (streams[0].valid() || streams[1].valid()) {
        pollfd polled[2];
        for (int index = 0; index < 2; ++index)
            polled[index] = {streams[index].get(), POLLIN, 0};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int index = 0; index < 2; ++index) {
            if (!streams[index].valid() || polled[index].revents == 0)
                continue;
            char buffer[8192];
            auto got = ::read(streams[index].get(), buffer, sizeof buffer);
            if (got > 0)
                texts[index].append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                streams[index].reset();
        }
    }
    auto status = child->wait();
    if (!status)
        return std::unexpected(EIO);
    return CollectedOutput{*status, std::move(texts[0]), std::move(texts[1])};
}

} // namespace quelvarn::platform
