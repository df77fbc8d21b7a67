/*
 * Tests the check that keeps one copy of the program per data folder. run_instance_step either
 * becomes the first copy (it holds a lock and a listener and publishes a port file with the port
 * and a token), becomes a second copy that asks the first to show its window, or skips the check.
 * FakeAppHandle counts show requests, and start_first_copy sets up a running first copy.
 * serve_one_request drives handle_instance_connection over a socket pair on the test thread while
 * a second thread plays the client. The tests cover the port-file format, the exact request line
 * the listener accepts and the listener's time limit.
 */
#include <desktop/instance.h>

#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <platform/app_handle.h>
#include <test_support/temp_dir.h>

#include <core/log.h>

#include "test_paths.h"

using namespace quelvarn;
using namespace quelvarn::desktop;
using quelvarn::test::TempDir;

namespace {

// Counts show_main_window calls atomically, because the listener thread calls it while the test
// thread reads it. post_to_main runs the task at once, so a show request is counted before the
// handler returns. Both clipboard calls report unsupported.
class FakeAppHandle final : public platform::AppHandle {
public:
    std::atomic<int> shown{0};

    void emit(std::string_view, nlohmann::ordered_json) override {}
    void post_to_main(std::function<void()> task) override { task(); }
    void show_main_window() override { ++shown; }
    core::Status set_window_title(std::string) override { return {}; }
    void request_exit(int) override {}
    core::Result<std::string> read_clipboard_text() override {
        return core::fail(core::CoreError::unsupported("none"));
    }
    core::Status write_clipboard_text(std::string) override { return core::fail(core::CoreError::unsupported("none")); }
};

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a regular
// file with mode 0100600 gives 0600. A failed stat is recorded as a test failure and yields 0,
// because info starts zeroed.
unsigned permission_bits(std::filesystem::path const& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A first copy whose listener runs for the rest of the test process (it is never joined).
struct FirstCopy {
    InstanceGuard guard;
    FakeAppHandle* app = new FakeAppHandle; // outlives the test: the listener thread keeps it
};

// Moves the guard out of the outcome into the returned struct, so the lock and listener stay held
// for as long as the test keeps the FirstCopy.
FirstCopy start_first_copy(std::filesystem::path const& data_dir) {
    auto outcome = run_instance_step(data_dir);
    EXPECT_EQ(outcome.kind, InstanceOutcome::Kind::FirstCopy);
    FirstCopy first{std::move(*outcome.guard)};
    EXPECT_TRUE(start_instance_listener(first.guard, *first.app).has_value());
    return first;
}

// One request on its own connection, served by handle_instance_connection on this thread.
struct Exchange {
    std::string answer;
    std::chrono::milliseconds served_in;
};

// The client runs on its own thread because handle_instance_connection blocks this thread until it
// has a line or gives up. The sender is joined before reading, so the client has finished
// everything it sends before the answer is collected.
Exchange serve_one_request(std::string_view token, std::function<void(int)> const& client_sends) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core::UniqueFd server(fds[0]), client(fds[1]);
    std::thread sender([&] { client_sends(client.get()); });
    FakeAppHandle app;
    auto start = std::chrono::steady_clock::now();
    handle_instance_connection(std::move(server), token, app);
    // Times only the handler call, so TwoSecondsForTheWholeLine can check how long the listener
    // held the connection.
    auto served_in = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    sender.join();
    ::shutdown(client.get(), SHUT_WR);
    std::string answer;
    char buffer[64];
    // Reads without blocking, so it collects only what the handler wrote before it returned. It
    // stops at the first recv that returns 0 or an error.
    for (auto got = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT); got > 0;
         got = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT))
        answer.append(buffer, static_cast<std::size_t>(got));
    // Ties the answer to its effect: the window is shown exactly once for "ok\n" and never
    // otherwise.
    EXPECT_EQ(app.shown.load(), answer == "ok\n" ? 1 : 0);
    return {answer, served_in};
}

void send_text(int fd, std::string_view text) {
    // With MSG_NOSIGNAL, a peer that has closed makes send return an error instead of raising
    // SIGPIPE in the test process.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

} // namespace

TEST(InstanceStep, FirstCopyPublishesPortAndTokenOwnerOnly) {
    TempDir root;
    auto data_dir = root / "deep" / "com.quelvarn.desktop";
    // A leftover temporary file with mode 0644 must not survive. The published file must end up
    // 0600 no matter what was there before.
    quelvarn::test::write_text_file(data_dir / "instance.port.tmp", "stale");
    ::chmod((data_dir / "instance.port.tmp").c_str(), 0644);
    auto outcome = run_instance_step(data_dir);
    ASSERT_EQ(outcome.kind, InstanceOutcome::Kind::FirstCopy);
    ASSERT_TRUE(outcome.guard.has_value());
    EXPECT_TRUE(outcome.guard->listener.valid());
    EXPECT_EQ(permission_bits(data_dir / "instance.lock"), 0600u);
    EXPECT_EQ(permission_bits(data_dir / "instance.port"), 0600u);
    auto content = quelvarn::test::read_text_file(data_dir / "instance.port");
    // The expected format is a decimal port of one to five digits, a space, a 32-character
    // lowercase hex token and a newline.
    EXPECT_TRUE(std::regex_match(content, std::regex("[0-9]{1,5} [0-9a-f]{32}\n"))) << content;
    EXPECT_EQ(content.substr(content.find(' ') + 1, 32), outcome.guard->token);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "instance.port.tmp"));
}

TEST(InstanceStep, SecondCopyAsksTheFirstToShowItsWindow) {
    TempDir root;
    core::LogCapture capture;
    auto first = start_first_copy(root.path());

    auto second = run_instance_step(root.path());
    EXPECT_EQ(second.kind, InstanceOutcome::Kind::SecondCopy);
    EXPECT_TRUE(second.shown);
    EXPECT_EQ(first.app->shown.load(), 1);
    EXPECT_TRUE(capture.contains("another copy was started on this data folder; showing this window"));
    auto handed = capture.find("Quelvarn is already running with this data folder; not opening a second window");
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed->field("shown"), "true");
    // The token lets a client make the first copy show its window, so no log record may contain
    // it.
    for (auto const& record : capture.records())
        EXPECT_EQ(format_log_body(record).find(first.guard.token), std::string::npos) << "the token was logged";

    // Without the port file the second copy still ends, having shown nothing.
    std::filesystem::remove(root / "instance.port");
    // With the port file gone there is nowhere to send the request, yet the lock still marks this
    // copy as second. It reports shown as false, and the first copy's count stays at 1.
    auto blind = run_instance_step(root.path());
    EXPECT_EQ(blind.kind, InstanceOutcome::Kind::SecondCopy);
    EXPECT_FALSE(blind.shown);
    EXPECT_EQ(first.app->shown.load(), 1);
}

TEST(InstanceStep, ASecondProgramOnTheSameFolderExitsZero) {
    TempDir home;
    auto data_dir = home / ".local" / "share" / "com.quelvarn.desktop";
    core::LogCapture capture;
    auto first = start_first_copy(data_dir);

    // Everything the child needs is prepared before fork: other threads of this process may hold locks.
    std::string home_variable = "HOME=" + home.path().string();
    char* const child_argv[] = {const_cast<char*>(QUELVARN_DESKTOP_BINARY), nullptr};
    // The child's whole environment is HOME and the log level. The test expects the program to
    // pick data_dir under this HOME, which is why the first copy's count must reach 1.
    char* const child_env[] = {home_variable.data(), const_cast<char*>("QUELVARN_LOG=info"), nullptr};
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execve(QUELVARN_DESKTOP_BINARY, child_argv, child_env);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(first.app->shown.load(), 1);
    EXPECT_TRUE(capture.contains("another copy was started on this data folder; showing this window"));
}

TEST(InstanceStep, AnUnusableDataFolderMeansNoCheck) {
    TempDir root;
    quelvarn::test::write_text_file(root / "file", "in the way");
    core::LogCapture capture;
    // The path runs through a regular file, so the folder cannot be created. The step falls back
    // to NoCheck with no guard rather than failing.
    auto outcome = run_instance_step(root / "file" / "data");
    EXPECT_EQ(outcome.kind, InstanceOutcome::Kind::NoCheck);
    EXPECT_FALSE(outcome.guard.has_value());
    EXPECT_TRUE(capture.contains("could not check for another copy on this data folder"));
}

TEST(InstancePortFile, Table) {
    struct Case {
        std::string_view content;
        std::optional<std::uint16_t> port;
        std::string_view token = "";
    };
    // Worked cases: leading blanks and a plus sign are accepted, and trailing blanks are trimmed
    // from the token while an inner space is kept ("tok en"). 65536 overflows the 16-bit port and
    // is rejected, as are "80" with no token, "8O" with a letter O and an empty file.
    Case const cases[] = {
        {"41234 0123456789abcdef0123456789abcdef\n", 41234, "0123456789abcdef0123456789abcdef"},
        {"  +80 tok en \n", 80, "tok en"},
        {"0 t", 0, "t"},
        {"65535 t", 65535, "t"},
        {"65536 t", std::nullopt},
        {"-1 t", std::nullopt},
        {"80", std::nullopt},
        {"8O t", std::nullopt},
        {"+ t", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        auto got = parse_instance_port_file(c.content);
        ASSERT_EQ(got.has_value(), c.port.has_value());
        if (got) {
            EXPECT_EQ(got->port, *c.port);
            EXPECT_EQ(got->token, c.token);
        }
    }
}

TEST(InstanceListener, AnswersOnlyTheExactRequestLine) {
    std::string const token = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        std::string request;
        std::string_view answer;
    };
    // The last case is 5 bytes of "show ", 32 of token and 263 of padding, 300 bytes with no line
    // feed, and gets no answer. A missing line feed is accepted only when the client ends its
    // sending, as in the third case.
    Case const cases[] = {
        {"match", "show " + token + "\n", "ok\n"},
        {"trailing white space", "show " + token + " \r\n", "ok\n"},
        {"no line feed before the end", "show " + token, "ok\n"},
        {"wrong token", "show " + std::string(32, '0') + "\n", ""},
        {"leading blank", " show " + token + "\n", ""},
        {"other word", "open " + token + "\n", ""},
        {"invalid UTF-8", "show " + token + "\xff\n", ""},
        {"300 bytes without a line feed", "show " + token + std::string(263, 'x'), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = serve_one_request(token, [&](int fd) {
            send_text(fd, c.request);
            ::shutdown(fd, SHUT_WR);
        });
        EXPECT_EQ(result.answer, c.answer);
    }
}

TEST(InstanceListener, TwoSecondsForTheWholeLine) {
    // A client that trickles a byte every 200 ms, for at least 12 s, must not hold the listener past its 2 s.
    int sent = 0;
    // Sixty bytes at 200 ms apart take at least 12 s. A send fails once the handler has dropped
    // the connection, which ends the loop early.
    auto result = serve_one_request("t", [&sent](int fd) {
        for (; sent < 60; ++sent) {
            if (::send(fd, "s", 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    EXPECT_EQ(result.answer, "");
    // The 1900 ms floor rather than 2000 ms leaves room for timer granularity around the
    // two-second limit.
    EXPECT_GE(result.served_in, std::chrono::milliseconds(1900));
    // The listener let go while the client still trickled, however late a busy machine woke it.
    EXPECT_LT(sent, 60);
}

TEST(InstanceListener, ASilentClientIsDroppedAndTheNextIsServed) {
    TempDir root;
    auto first = start_first_copy(root.path());
    auto published = parse_instance_port_file(quelvarn::test::read_text_file(root / "instance.port"));
    ASSERT_TRUE(published.has_value());

    // A plain TCP client connects to the published loopback port and sends nothing. A recv result
    // of 0 then means the listener closed the connection without writing.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(published->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent client was closed without an answer";
    ::close(silent);
    // A proper request after the dropped one is still answered, showing the listener moved on to
    // the next connection.
    EXPECT_TRUE(ask_first_copy_to_show(root / "instance.port"));
    EXPECT_EQ(first.app->shown.load(), 1);
}
