// The agent's set-up: the proxy chosen from the environment and the extra trusted certificates.

#include <net/http_agent.h>

#include <map>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::net;

// The table fixes the order that proxy_from_environment tries: ALL_PROXY before the HTTPS and HTTP
// variables, HTTPS before HTTP, and NO_PROXY before no_proxy. It also shows that upper-case names
// count, that blank values, an ftp scheme and a scheme with no host are passed over, and that
// surrounding blanks are trimmed from the value chosen.
TEST(ProxyChoice, FirstUsableVariableWins) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        std::string_view name;
        Environment environment;
        ProxySettings want;
    };
    Case const cases[] = {
        {"nothing set", {}, {}},
        {"upper-case HTTP_PROXY counts", {{"HTTP_PROXY", "http://proxy:3128"}}, {"http://proxy:3128", std::nullopt}},
        {"ALL_PROXY before the others",
         {{"ALL_PROXY", "socks5h://s:1080"}, {"https_proxy", "http://h:1"}},
         {"socks5h://s:1080", std::nullopt}},
        {"HTTPS before HTTP", {{"http_proxy", "http://a:1"}, {"HTTPS_PROXY", "b:2"}}, {"b:2", std::nullopt}},
        {"blank and unusable values are passed over",
         {{"ALL_PROXY", "  "}, {"all_proxy", "ftp://f:21"}, {"HTTPS_PROXY", "http://"}, {"https_proxy", " c:3 "}},
         {"c:3", std::nullopt}},
        {"NO_PROXY before no_proxy",
         {{"http_proxy", "http://a:1"}, {"NO_PROXY", "localhost,.lan"}, {"no_proxy", "other"}},
         {"http://a:1", "localhost,.lan"}},
        {"no_proxy alone", {{"no_proxy", "127.0.0.1"}}, {std::nullopt, "127.0.0.1"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers from the case's map instead of the process environment, so the test machine's
        // own variables cannot affect any case.
        auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto found = c.environment.find(std::string(name));
            return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(proxy_from_environment(lookup), c.want);
    }
}

TEST(HttpAgent, AnExtraCertificateFileMustHoldCertificates) {
    test::TempDir dir;
    test::write_text_file(dir / "empty.pem", "not a certificate");
    // A file that holds text but no PEM block and a file that does not exist must both make create
    // fail, with a message that names the file.
    for (auto const& file : {dir / "empty.pem", dir / "absent.pem"}) {
        HttpAgentOptions options;
        options.extra_ca_file = file;
        auto agent = HttpAgent::create(options);
        ASSERT_FALSE(agent.has_value());
        EXPECT_TRUE(agent.error().text.starts_with("cannot read the trusted certificates in " + file.string()))
            << agent.error().text;
    }
}
