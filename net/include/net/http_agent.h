#pragma once
// The HTTP(S) client that every outside request of the program goes through: proxies from the
// environment, an extra trusted CA bundle for local stand-ins, https only (redirects included), and
// TLS verification that is never switched off. An agent is an immutable set-up shared by handle; any
// thread may start requests on it, side by side (see http_transfer.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>

namespace quelvarn::net {

struct ProxySettings {
    std::optional<std::string> proxy;    // empty: connect directly
    std::optional<std::string> no_proxy; // hosts that bypass the proxy, as the environment lists them
    bool operator==(ProxySettings const&) const = default;
};

// Reads one environment variable; empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that holds a
// usable proxy address (a host, and a scheme libcurl speaks to proxies when one is given), and
// NO_PROXY, else no_proxy.
ProxySettings proxy_from_environment(EnvironmentLookup const& lookup);
// The same over the process environment.
ProxySettings proxy_from_environment();

struct HttpAgentOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    std::optional<std::chrono::milliseconds> request_timeout; // a limit for each whole request; none: no limit
    bool error_status_fails = true; // a status of 400 or more fails the request: "http status: {n}"
    long max_redirects = 10;
    ProxySettings proxy;
    std::optional<std::filesystem::path> extra_ca_file; // PEM certificates added to the default trust store
};

class HttpAgent {
public:
    // Reads the extra CA file once; InvalidInput "cannot read the trusted certificates in {}: {}" when it
    // cannot be read or holds no certificate. Sets nothing of libcurl up: the first transfer does.
    [[nodiscard]] static core::Result<std::shared_ptr<HttpAgent const>> create(HttpAgentOptions options);
    ~HttpAgent();
    HttpAgent(HttpAgent const&) = delete;
    HttpAgent& operator=(HttpAgent const&) = delete;

    HttpAgentOptions const& options() const { return m_options; }

    struct Certificates;
    Certificates const* extra_certificates() const { return m_certificates.get(); }

private:
    HttpAgent(HttpAgentOptions options, std::unique_ptr<Certificates> certificates);

    HttpAgentOptions m_options;
    std::unique_ptr<Certificates> m_certificates;
};

// "Quelvarn/{version}".
std::string const& http_user_agent();

// QUELVARN_CA_FILE, read the first time it is asked for; empty when unset or blank.
std::optional<std::filesystem::path> const& extra_ca_file_setting();

// The agent model and speech-model downloads share: proxies from the environment, QUELVARN_CA_FILE, 30 s
// to connect and no other time-out, up to 10 redirects, error statuses as failures. A CA file that cannot
// be read is logged and left out (its certificates are then simply not trusted).
std::shared_ptr<HttpAgent const> http_agent();

} // namespace quelvarn::net
