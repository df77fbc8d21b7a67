#pragma once
// Child processes with explicit standard streams. A Subprocess owns its child: unless the child was
// already reaped, the destructor kills it and reaps it, so no child is ever left behind or reaped twice.
// One thread at a time may use a Subprocess; wait() blocks, everything else does not.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <core/error.h>
#include <core/fd.h>

namespace quelvarn::platform {

enum class ChildStream { Null, Pipe };

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args; // without the program name
    // Set (or replace) in the child's copy of this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    ChildStream output = ChildStream::Null;
    ChildStream error = ChildStream::Null;
    // A descriptor of this process (borrowed) that the child finds open as its descriptor 3.
    std::optional<int> descriptor_3 = std::nullopt;
    // The child leads a process group of its own, so it can be ended together with its children.
    bool own_process_group = false;
};

// This process's environment with the given variables set or replaced, as "NAME=value" entries.
std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& overrides);
// The texts' addresses followed by a null pointer, for the exec family; valid while `texts` lives unchanged.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

// A reaped child's status as waitpid reports it.
struct ExitStatus {
    int raw = 0;

    bool success() const;
    // The exit code, or -1 when a signal ended the process.
    int code_or_minus_one() const;
    // "exit status 3" or "killed by signal 9 (SIGKILL)".
    std::string describe() const;
};

class Subprocess {
public:
    // The failure is the errno of the start (ENOENT for a missing program, EACCES, …).
    [[nodiscard]] static std::expected<Subprocess, int> spawn(SpawnOptions const& options);

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(Subprocess const&) = delete;
    Subprocess& operator=(Subprocess const&) = delete;
    ~Subprocess();

    pid_t pid() const { return m_pid; }
    // The read ends of the piped streams; empty once taken or when not piped.
    core::UniqueFd take_output() { return std::move(m_output); }
    core::UniqueFd take_error() { return std::move(m_error); }

    // Reaps the child when it has exited; empty while it runs. Repeated calls after the reap answer
    // the remembered status.
    [[nodiscard]] core::Result<std::optional<ExitStatus>> try_wait();
    [[nodiscard]] core::Result<ExitStatus> wait();
    // Sends a signal unless the child was already reaped (a reaped pid may belong to another process).
    bool signal(int signal_number);
    // SIGKILL and reap, ignoring failures.
    void kill_and_reap();
    // For a child that leads its own process group: SIGKILL to the whole group, then reap the child.
    // Otherwise the same as kill_and_reap.
    void kill_group_and_reap();

private:
    Subprocess() = default;
    pid_t m_pid = -1;
    bool m_own_group = false;
    std::optional<ExitStatus> m_status;
    core::UniqueFd m_output;
    core::UniqueFd m_error;
};

struct CollectedOutput {
    ExitStatus status;
    std::string output; // raw bytes of standard output
    std::string error;  // raw bytes of standard error
};

// Runs a program to its end and collects both output streams; the failure is the errno of the start.
[[nodiscard]] std::expected<CollectedOutput, int> run_and_collect(std::filesystem::path const& program,
                                                                  std::vector<std::string> const& args);

// Why run_and_collect_within has no output: the program could not be run (`error` is the errno), or
// it had not ended and closed both streams when the time limit passed.
struct RunFailure {
    enum class Kind { CannotRun, TimedOut };
    Kind kind = Kind::CannotRun;
    int error = 0;
};

// run_and_collect with a time limit: the program runs as the leader of its own process group, and
// when it has not ended within `limit` the group is killed and the program reaped before this returns.
// At most 4 MiB of each stream is kept; the rest is read and dropped.
[[nodiscard]] std::expected<CollectedOutput, RunFailure> run_and_collect_within(std::filesystem::path const& program,
                                                                                std::vector<std::string> const& args,
                                                                                std::chrono::milliseconds limit);

} // namespace quelvarn::platform
