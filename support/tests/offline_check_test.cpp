// The offline check: which socket lines name an address outside the loopback interface, lsof's and
// ss's output read into socket lines, and the tools tried in order.

#include <support/offline_check.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

namespace quelvarn::support {
namespace {

using quelvarn::test::TempDir;
using quelvarn::test::write_text_file;

TEST(OfflineCheck, LoopbackTestOfOneLine) {
    std::pair<std::string_view, bool> const cases[] = {
        {"tcp 127.0.0.1:8080 (LISTEN)", false},
        {"tcp *:8080 (LISTEN)", true},
        {"udp 192.168.1.5:5353", true},
        {"tcp [::1]:8080 (LISTEN)", false},
        {"tcp localhost:8080 (LISTEN)", false},
        {"quelvarn 12 me 7u IPv4 99 0t0 TCP 127.0.0.1:4000->127.0.0.1:8080 (ESTABLISHED)", false},
        {"quelvarn 12 me 7u IPv4 99 0t0 TCP 127.0.0.1:4000->10.0.0.2:443 (ESTABLISHED)", true},
        {"tcp 0.0.0.0:8080 (LISTEN)", true},
        {"tcp [::]:8080 (LISTEN)", true},
        {"10.0.0.1:1 tcp no-colon here", false}, // only the last two words count
        {"", false},
    };
    for (auto const& [line, outside] : cases)
        EXPECT_EQ(holds_outside_address(line), outside) << line;
}

TEST(OfflineCheck, LsofAndSsOutputBecomeSocketLines) {
    auto const lsof = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
                      "llama-ser  41  me   3u  IPv4  77  0t0  TCP 127.0.0.1:8080 (LISTEN)\n"
                      "   \n"
                      "quelvarn\t40 me 9u IPv4 78 0t0 TCP 127.0.0.1:5000->127.0.0.1:8080 (ESTABLISHED)\n";
    EXPECT_EQ(lsof_socket_lines(lsof),
              (std::vector<std::string>{"llama-ser 41 me 3u IPv4 77 0t0 TCP 127.0.0.1:8080 (LISTEN)",
                                        "quelvarn 40 me 9u IPv4 78 0t0 TCP 127.0.0.1:5000->127.0.0.1:8080 "
                                        "(ESTABLISHED)"}));

    auto const ss = "tcp LISTEN 0 512 127.0.0.1:8080 0.0.0.0:* users:((\"llama-server\",pid=41,fd=3))\n"
                    "tcp ESTAB 0 0 127.0.0.1:5000 127.0.0.1:8080 users:((\"quelvarn\",pid=40,fd=9))\n"
                    "udp UNCONN 0 0 *:5353 *:* users:((\"avahi\",pid=400,fd=12))\n"
                    "tcp LISTEN 0 0 [::]:22 [::]:* users:((\"sshd\",pid=4100,fd=3))\n"
                    "short pid=41, line\n";
    EXPECT_EQ(ss_socket_lines(ss, 40, 41),
              (std::vector<std::string>{"tcp 127.0.0.1:8080 (LISTEN)", "tcp 127.0.0.1:5000->127.0.0.1:8080 (ESTAB)"}));
}

TEST(OfflineCheck, ToolsAreTriedInOrderAndTheirAbsenceIsInconclusive) {
    TempDir dir;
    auto tool = [&](std::string const& folder, std::string const& name, std::string const& body) {
        auto path = dir / folder / name;
        write_text_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    tool("both", "lsof", "echo HEADER; echo 'x 1 me 3u IPv4 1 0t0 TCP *:80 (LISTEN)'\n");
    tool("both", "ss", "echo never used; exit 0\n");
    tool("ss-only", "ss", "echo 'tcp LISTEN 0 0 127.0.0.1:80 0.0.0.0:* users:((\"s\",pid=7,fd=1))'\n");
    tool("ss-fails", "ss", "exit 1\n");

    auto const both = offline_check(6, 7, "relative/ignored:" + (dir / "both").string());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(*both, std::vector<std::string>{"x 1 me 3u IPv4 1 0t0 TCP *:80 (LISTEN)"});
    EXPECT_EQ(offline_verdict(both), "FAIL  a non-loopback socket was found");

    auto const ss_only = offline_check(6, 7, (dir / "ss-only").string());
    EXPECT_EQ(ss_only, std::optional(std::vector<std::string>{"tcp 127.0.0.1:80 (LISTEN)"}));
    EXPECT_EQ(offline_verdict(ss_only), "PASS  neither process holds a socket outside 127.0.0.1");

    auto const inconclusive = "INCONCLUSIVE  the system did not report the processes' sockets (lsof, ss or netstat "
                              "unavailable), so nothing was verified";
    for (auto const& folder : {std::string(), (dir / "ss-fails").string(), (dir / "nothing").string()}) {
        auto lines = offline_check(6, 7, folder);
        EXPECT_FALSE(lines.has_value()) << folder;
        EXPECT_EQ(offline_verdict(lines), inconclusive);
    }
    EXPECT_EQ(offline_verdict(std::vector<std::string>{}), inconclusive);
}

} // namespace
} // namespace quelvarn::support
