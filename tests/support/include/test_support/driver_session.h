#pragma once
// Child processes and one WebKitWebDriver session on a window program, for the end-to-end tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// One WebKitWebDriver with one session on a window program.
class DriverSession {
public:
    explicit DriverSession(std::string const& binary) {
        int port = free_loopback_port();
        m_driver = std::make_unique<Child>(
            std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, m_folder / "driver.log");
        m_client = std::make_unique<httplib::Client>("127.0.0.1", port);
        m_client->set_read_timeout(60, 0);
        eventually(
            [&] {
                auto ready = m_client->Get("/status");
                return ready && ready->status == 200;
            },
            kPatience);
        json capabilities = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
        m_session = post("/session", capabilities).value("sessionId", "");
    }
    DriverSession(DriverSession const&) = delete;
    DriverSession& operator=(DriverSession const&) = delete;
    ~DriverSession() {
        if (!m_session.empty())
            m_client->Delete("/session/" + m_session);
    }

    bool started() const { return !m_session.empty(); }
    std::string log() const { return core::read_file(m_folder / "driver.log").value_or(""); }

    json post(std::string const& path, json const& body) {
        auto response = m_client->Post(path, body.dump(), "application/json");
        if (!response)
            return {{"error", "no response from the driver"}};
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
    // (type() focuses its element before it types).
    json press_keys(std::string const& text) {
        json strokes = json::array();
        for (char const key : text) {
            strokes.push_back({{"type", "keyDown"}, {"value", std::string(1, key)}});
            strokes.push_back({{"type", "keyUp"}, {"value", std::string(1, key)}});
        }
        return post(session_path("/actions"),
                    {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", strokes}}})}});
    }

    static constexpr char const* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
    static constexpr char const* kEnterKey = "\uE007";

private:
    TempDir m_folder;
    std::unique_ptr<Child> m_driver;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_session;
};

} // namespace quelvarn::test
