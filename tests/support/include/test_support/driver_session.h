#pragma once
// Child processes and one WebKitWebDriver session on a window program, for the end-to-end tests.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <core/fd.h>
#include <test_support/eventually.h>
#include <test_support/temp_dir.h>

extern char** environ;

namespace quelvarn::test {

using nlohmann::json;
using namespace std::chrono_literals;

// A child process with its output in a file; terminated and reaped unless it was waited for.
class Child {
public:
    Child(std::vector<std::string> argv, std::filesystem::path const& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> raw;
        for (auto& argument : argv)
            raw.push_back(argument.data());
        raw.push_back(nullptr);
        if (posix_spawnp(&m_pid, raw[0], &actions, nullptr, raw.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

    // The exit status, or nothing when the child is still running after `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
};

inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// How long the driver may take to start the window program and open its session: longer than a test
// step, because the start runs the program's whole set-up and a busy machine can hold it there. Only a
// failing run reaches it.
inline constexpr std::chrono::seconds kSessionStartPatience{180};

// The process ids of `pid`'s children.
inline std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        auto listed = core::read_file(task.path() / "children").value_or("");
        std::istringstream words(listed);
        for (pid_t child = 0; words >> child;)
            children.push_back(child);
    }
    return children;
}

// Whether `pid` is a process that has not ended (a zombie has).
inline bool process_running(pid_t pid) {
    auto const stat = core::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto const name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

// One WebKitWebDriver with one session on a window program.
class DriverSession {
public:
    // A start that the driver refuses (the program ended, its automation did not connect) is tried once
    // more with a new driver; a start that takes its whole patience is not.
    explicit DriverSession(std::string const& binary) {
        for (int attempt = 1; attempt <= 2 && m_session.empty(); ++attempt)
            if (!start(binary, attempt))
                break;
    }
    DriverSession(DriverSession const&) = delete;
    DriverSession& operator=(DriverSession const&) = delete;
    // The program is waited for before the driver goes: a start on the same data folder that found it
    // still exiting would hand over to it and end at once.
    ~DriverSession() {
        if (!m_session.empty())
            m_client->Delete("/session/" + m_session);
        if (m_program > 0 && !eventually([&] { return !process_running(m_program); }, kPatience))
            kill(m_program, SIGKILL);
    }

    bool started() const { return !m_session.empty(); }
    // For a failure message: the driver's answers to the session request, the output of each driver
    // started (it holds the window program's standard output and error) and the end of the window
    // program's own log.
    std::string log() const {
        std::string text = "driver's answers to the session request:";
        for (auto const& answer : m_answers)
            text += "\n  " + answer.dump();
        for (int attempt = 1; attempt <= m_attempts; ++attempt) {
            text += "\n--- driver " + std::to_string(attempt) +
                    "'s output (with the window program's standard output and error) ---\n";
            text += core::read_file(driver_output(attempt)).value_or("");
        }
        if (auto const program_log = window_program_log(); !program_log.empty()) {
            auto const content = core::read_file(program_log).value_or("(none)");
            text += "\n--- " + program_log.string() + " (last 8 KiB) ---\n";
            text += content.size() > 8192 ? content.substr(content.size() - 8192) : content;
        }
        return text;
    }

    json post(std::string const& path, json const& body) {
        auto response = m_client->Post(path, body.dump(), "application/json");
        if (!response)
            return {{"error", kNoResponse}};
        auto reply = json::parse(response->body, nullptr, false);
        return reply.is_object() && reply.contains("value") ? reply["value"] : json{{"error", response->body}};
    }
    json get(std::string const& path) {
        auto response = m_client->Get(path);
        auto reply = response ? json::parse(response->body, nullptr, false) : json();
        return reply.is_object() && reply.contains("value") ? reply["value"] : json();
    }
    std::string session_path(std::string_view rest) const { return "/session/" + m_session + std::string(rest); }

    // Runs `body` (which calls done(value)) in the page and returns the value.
    json run_async(std::string const& body, json args = json::array()) {
        return post(session_path("/execute/async"),
                    {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", args}});
    }
    json run_sync(std::string const& body) {
        return post(session_path("/execute/sync"), {{"script", body}, {"args", json::array()}});
    }

    // {ok: value} or {err: rejection} for one bridge call.
    json invoke(std::string const& command, json args = json::object()) {
        return run_async("window.__QUELVARN_BRIDGE__.invoke(arguments[0], arguments[1])"
                         ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e}));",
                         {command, args});
    }

    // The value of `expression` once it is truthy, or its last value when `limit` passes first.
    json wait_for(std::string const& expression, std::chrono::milliseconds limit = kPatience) {
        return wait_until(
            expression,
            [](json const& value) { return !value.is_null() && value != false && value != 0 && value != ""; }, limit);
    }
    // The value of `expression` once it is `expected`, or its last value when `limit` passes first: a
    // state a check means is waited for in its own right, as the render that shows it may come a moment
    // after the one that another wait saw.
    json wait_for_value(std::string const& expression, json const& expected,
                        std::chrono::milliseconds limit = kPatience) {
        return wait_until(
            expression, [&](json const& value) { return value == expected; }, limit);
    }
    // The value of `expression` once `done` accepts it, or its last value when `limit` passes first.
    json wait_until(std::string const& expression, std::function<bool(json const&)> const& done,
                    std::chrono::milliseconds limit = kPatience) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto value = run_sync("return (" + expression + ");");
            if (done(value) || std::chrono::steady_clock::now() >= deadline)
                return value;
            std::this_thread::sleep_for(50ms);
        }
    }

    // The first element matching a CSS selector, waited for; an empty id when none appears.
    std::string element(std::string const& css, std::chrono::milliseconds limit = kPatience) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto found = post(session_path("/element"), {{"using", "css selector"}, {"value", css}});
            if (found.is_object() && found.contains(kElementKey))
                return found[kElementKey].get<std::string>();
            if (std::chrono::steady_clock::now() >= deadline)
                return {};
            std::this_thread::sleep_for(50ms);
        }
    }
    // A real click and real key presses through the driver, as the user would make them.
    json click(std::string const& element_id) {
        return post(session_path("/element/" + element_id + "/click"), json::object());
    }
    // Clicks the first element matching a CSS selector once it is there and enabled, as a user waits for
    // a control to become usable: a disabled control takes a click without a word, and one that a
    // re-render replaced between finding and clicking it refuses it. Null once clicked; else, when
    // `limit` passes first, what stood in the way.
    json click_when_enabled(std::string const& css, std::chrono::milliseconds limit = kPatience) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            json refusal = {{"error", "nothing matches " + css}};
            auto found = post(session_path("/element"), {{"using", "css selector"}, {"value", css}});
            if (found.is_object() && found.contains(kElementKey)) {
                auto const id = found[kElementKey].get<std::string>();
                refusal = {{"error", css + " is disabled"}};
                if (get(session_path("/element/" + id + "/enabled")) == true) {
                    refusal = click(id);
                    if (refusal.is_null())
                        return refusal;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return refusal;
            std::this_thread::sleep_for(50ms);
        }
    }
    json type(std::string const& element_id, std::string const& text) {
        return post(session_path("/element/" + element_id + "/value"), {{"text", text}});
    }
    // Presses the keys of `text` wherever the focus is, as a person types on without clicking first
    // (type() focuses its element before it types), with `held` (a key such as kShiftKey) held down
    // throughout when given. A key is one character, so the driver's special keys (kTabKey) count as one.
    json press_keys(std::string const& text, std::string const& held = {}) {
        json strokes = json::array();
        auto const stroke = [&](char const* type, std::string const& key) {
            strokes.push_back({{"type", type}, {"value", key}});
        };
        if (!held.empty())
            stroke("keyDown", held);
        for (std::size_t start = 0; start < text.size();) {
            // A UTF-8 character's continuation bytes are 10xxxxxx.
            std::size_t end = start + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                ++end;
            stroke("keyDown", text.substr(start, end - start));
            stroke("keyUp", text.substr(start, end - start));
            start = end;
        }
        if (!held.empty())
            stroke("keyUp", held);
        return post(session_path("/actions"),
                    {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", strokes}}})}});
    }

    static constexpr char const* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
    static constexpr char const* kEnterKey = "\uE007";
    static constexpr char const* kTabKey = "\uE004";
    static constexpr char const* kEscapeKey = "\uE00C";
    static constexpr char const* kShiftKey = "\uE008";

private:
    static constexpr char const* kNoResponse = "no response from the driver";
    static constexpr std::chrono::seconds kStepPatience{60};

    std::filesystem::path driver_output(int attempt) const {
        return m_folder / ("driver-" + std::to_string(attempt) + ".log");
    }

    // Starts a driver and asks it for a session; false when another attempt would not help.
    bool start(std::string const& binary, int attempt) {
        m_attempts = attempt;
        m_client.reset();
        m_driver.reset();
        int const port = free_loopback_port();
        m_driver = std::make_unique<Child>(
            std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, driver_output(attempt));
        m_client = std::make_unique<httplib::Client>("127.0.0.1", port);
        bool const listening = eventually(
            [&] {
                auto ready = m_client->Get("/status");
                return ready && ready->status == 200;
            },
            kPatience);
        if (!listening) {
            m_answers.push_back({{"error", "the driver did not answer /status"}});
            return true;
        }
        json capabilities = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
        m_client->set_read_timeout(kSessionStartPatience);
        json answer;
        std::atomic<bool> answered{false};
        std::thread request([&] {
            answer = post("/session", capabilities);
            answered = true;
        });
        // The driver waits for a program that has ended as long as for one that starts slowly, so the
        // wait ends when the driver's child (the program) is gone, or was never seen: the driver starts
        // it at once.
        // A program whose automation port was taken in the meantime (the driver picks a free one, which
        // another process can take before the program opens it) is never reached, so it is ended and
        // started again.
        auto const asked = std::chrono::steady_clock::now();
        bool program_seen = false;
        bool program_ended = false;
        bool port_taken = false;
        while (!program_ended && !answered) {
            std::this_thread::sleep_for(20ms);
            auto const children = child_processes(m_driver->pid());
            bool const running = !children.empty();
            if (running)
                m_program = children.front();
            port_taken =
                running &&
                core::read_file(driver_output(attempt)).value_or("").find("Failed to start remote inspector server") !=
                    std::string::npos;
            if (port_taken)
                kill(m_program, SIGKILL);
            program_ended =
                port_taken || (!running && (program_seen || std::chrono::steady_clock::now() - asked > 15s));
            program_seen = program_seen || running;
        }
        if (program_ended && !answered) {
            // Lets the driver answer a refusal it was about to send before the request is cut.
            std::this_thread::sleep_for(1s);
            m_client->stop();
        }
        request.join();
        m_client->set_read_timeout(kStepPatience);
        if (auto const children = child_processes(m_driver->pid()); !children.empty())
            m_program = children.front();
        if (port_taken)
            answer = {{"error", "the window program could not open its automation port"}, {"driver", answer}};
        else if (program_ended && answer == json{{"error", kNoResponse}})
            answer = {{"error", "the window program ended before its session started"}};
        m_answers.push_back(answer);
        m_session = answer.is_object() ? answer.value("sessionId", "") : "";
        return answer != json{{"error", kNoResponse}};
    }

    // The desktop program's log file under the data folder the environment names, when it names one.
    static std::filesystem::path window_program_log() {
        char const* data_home = std::getenv("XDG_DATA_HOME");
        if (data_home == nullptr || *data_home != '/')
            return {};
        return std::filesystem::path(data_home) / "com.quelvarn.desktop" / "logs" / "quelvarn.log";
    }

    TempDir m_folder;
    std::unique_ptr<Child> m_driver;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_session;
    std::vector<json> m_answers;
    int m_attempts = 0;
    pid_t m_program = 0;
};

} // namespace quelvarn::test
