#pragma once
// Drives the headless command harness (tests/support/command_harness) as a child process: request
// lines in, reply and event lines out. One session per child; use it from one thread. Reads block
// for at most the session's time-out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <core/error.h>
#include <core/fd.h>
#include <core/json.h>
#include <test_support/eventually.h>

namespace quelvarn::test {

// The harness program of this build; fails when the build has none.
core::Result<std::filesystem::path> command_harness_program();

// One request line: {"cmd":…,"args":…} (and "id" when given).
std::string harness_request(std::string_view command, core::Json args = core::Json::object(),
                            std::optional<std::int64_t> id = std::nullopt);

struct HarnessOutcome {
    int status = -1;                      // the exit status, or -1 when it did not exit normally
    std::vector<core::OrderedJson> lines; // every line of standard output, parsed
    std::string error_output;             // all of standard error

    // The reply line with this id ({"id":…,"ok":…} or {"id":…,"err":…}), if any.
    std::optional<core::OrderedJson> reply(std::int64_t id) const;
    // The payloads of the events with this name, in order.
    std::vector<core::OrderedJson> events(std::string_view name) const;
};

class HarnessSession {
public:
    // Starts the harness over `data_dir`; `extra_args` follow it on the command line.
    static core::Result<HarnessSession> start(std::filesystem::path const& data_dir,
                                              std::vector<std::string> const& extra_args = {},
                                              std::chrono::milliseconds timeout = kPatience);
    HarnessSession(HarnessSession&& other) noexcept;
    HarnessSession& operator=(HarnessSession&&) = delete;
    ~HarnessSession(); // ends a harness that is still running

    // Sends one request; its id is the 1-based request count unless given.
    core::Status send(std::string_view command, core::Json args = core::Json::object());
    core::Status send_line(std::string_view line);
    // Sends a request and reads lines until its reply comes (events on the way are kept).
    core::Result<core::OrderedJson> call(std::string_view command, core::Json args = core::Json::object());
    // Reads lines until one satisfies `match`; fails on end of output or time-out.
    core::Result<core::OrderedJson> read_until(std::function<bool(core::OrderedJson const&)> const& match);
    // The first line already read that satisfies `match`, else read_until's: an answer's events can
    // come before the reply of the command that started it.
    core::Result<core::OrderedJson> seen_or_read_until(std::function<bool(core::OrderedJson const&)> const& match);
    // Closes standard input, reads everything that is left and waits for the harness to end.
    core::Result<HarnessOutcome> finish();

    std::vector<core::OrderedJson> const& lines() const { return m_outcome.lines; }
    pid_t pid() const { return m_pid; }

private:
    HarnessSession() = default;
    core::Result<std::optional<std::string>> read_line();

    pid_t m_pid = -1;
    core::UniqueFd m_input;
    core::UniqueFd m_output;
    std::filesystem::path m_error_file;
    std::chrono::milliseconds m_timeout{};
    std::string m_buffer;
    std::int64_t m_sent = 0;
    HarnessOutcome m_outcome;
};

// Runs the harness over `data_dir` with these request lines and waits for it to end.
core::Result<HarnessOutcome> run_command_harness(std::filesystem::path const& data_dir,
                                                 std::vector<std::string> const& requests,
                                                 std::vector<std::string> const& extra_args = {});

} // namespace quelvarn::test
