#pragma once
// Runs the built quelvarn-desktop as a command line over a temporary data folder, with the scripted
// stand-in server (or another program) as its llama-server, standard input from a text, and both
// output streams captured. The child inherits this process's environment.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <storage/settings.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/real_llama.h>
#include <test_support/temp_dir.h>

#include "commands_chat_fixture.h"
#include "test_paths.h"

extern char** environ;

namespace quelvarn::desktop::cli::cli_fixture {

inline std::filesystem::path real_server() {
    return quelvarn::test::real_llama_server(QUELVARN_BUILD_ROOT);
}

inline std::filesystem::path real_vocabulary() {
    return quelvarn::test::real_llama_vocabulary();
}

// Every chat request the stand-in server received, in order.
using commands::chat_fixture::logged_requests;

// Lines of a text, for checks on the measured parts that vary from run to run.
inline std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

struct CliFixture {
    quelvarn::test::TempDir dir;
    quelvarn::test::ScopedEnv home{"HOME", dir.path().c_str()};
    quelvarn::test::ScopedEnv no_xdg{"XDG_DATA_HOME", nullptr};
    // Standard error then holds only what the command itself writes.
    quelvarn::test::ScopedEnv quiet{"QUELVARN_LOG", "off"};
    std::optional<quelvarn::test::ScopedEnv> program;
    std::optional<quelvarn::test::ScopedEnv> script;

    explicit CliFixture(std::filesystem::path const& server = QUELVARN_FAKE_LLAMA_SERVER) {
        program.emplace("QUELVARN_LLAMA_SERVER", server.c_str());
        set_script("{}");
    }

    std::filesystem::path data() const { return dir / "data"; }

    void set_script(std::string const& json) {
        script.reset();
        script.emplace("QUELVARN_FAKE_LLAMA_SCRIPT", json.c_str());
    }

    // A model that the stand-in server can load.
    void install(std::string const& id) const { commands::chat_fixture::install_model_header(data() / "models", id); }

    // The tiny random-weight llama model built from the real server's vocabulary file.
    void install_tiny(std::string const& id, std::filesystem::path const& vocabulary,
                      std::uint32_t context_length = 512) const {
        auto writer = quelvarn::test::tiny_llama_model(
            {.vocabulary = vocabulary,
             .chat_template = "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>",
             .context_length = context_length});
        ASSERT_TRUE(is_ok(writer));
        ASSERT_TRUE(is_ok(quelvarn::test::install_model(data() / "models", {.id = id}, writer->bytes())));
        // Its random weights rarely stop early, so answers run to their full budget; one server
        // thread keeps that quick on a busy machine, where several threads wait for each other.
        change_settings([](storage::AppSettings& settings) { settings.threads_override = 1; });
    }

    // Changes the stored settings (the defaults when none are stored yet).
    template <class Change> void change_settings(Change change) const {
        std::filesystem::create_directories(data());
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto settings = storage::load_settings(**database).value_or(storage::AppSettings{});
        change(settings);
        ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
    }

    void select(std::string const& id) const {
        change_settings([&](storage::AppSettings& settings) { settings.selected_model_id = id; });
    }

    // quelvarn-desktop --data-dir <data> ARGS, standard input from `input`.
    CliRun run(std::vector<std::string> args, std::string const& input = "") const {
        auto const out = dir / "stdout";
        int const out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto result = finish(spawn(std::move(args), input, out_fd));
        ::close(out_fd);
        result.out = quelvarn::test::read_text_file(out);
        return result;
    }

    // The same with standard output on a pipe whose reader takes the first `bytes` bytes and then
    // closes its end, as `| head -c N` does, and calls `then`; `out` holds what it took.
    CliRun run_reading_only(std::size_t bytes, std::function<void()> const& then, std::vector<std::string> args,
                            std::string const& input = "") const {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return {};
        auto const pid = spawn(std::move(args), input, pipe_fds[1]);
        ::close(pipe_fds[1]);
        std::string taken;
        char buffer[4096];
        while (taken.size() < bytes) {
            auto const got = ::read(pipe_fds[0], buffer, std::min(sizeof buffer, bytes - taken.size()));
            if (got <= 0)
                break;
            taken.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        then();
        auto result = finish(pid);
        result.out = std::move(taken);
        return result;
    }

    // The same, killed with SIGKILL as soon as `moment` (given the process id) returns; the status is -1
    // when the kill ended it.
    CliRun run_killed(std::vector<std::string> args, std::function<void(pid_t)> const& moment) const {
        auto const out = dir / "stdout";
        int const out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto const pid = spawn(std::move(args), "", out_fd);
        ::close(out_fd);
        if (pid > 0) {
            moment(pid);
            ::kill(pid, SIGKILL);
        }
        auto result = finish(pid);
        result.out = quelvarn::test::read_text_file(out);
        return result;
    }

private:
    // Starts the program with standard output on `out_fd`; -1 when it cannot start.
    pid_t spawn(std::vector<std::string> args, std::string const& input, int out_fd) const {
        args.insert(args.begin(), {QUELVARN_DESKTOP_BINARY, "--data-dir", data().string()});
        auto const in = dir / "stdin", err = dir / "stderr";
        quelvarn::test::write_text_file(in, input);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits for the program; its status and standard error.
    CliRun finish(pid_t pid) const {
        CliRun result;
        if (pid > 0) {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        result.err = quelvarn::test::read_text_file(dir / "stderr");
        return result;
    }
};

} // namespace quelvarn::desktop::cli::cli_fixture
