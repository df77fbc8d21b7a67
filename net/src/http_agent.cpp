/*
 * Builds the shared HTTP agent: its proxy settings from the environment, an optional extra set of
 * trusted certificates, and the product's user-agent string. A proxy variable counts only if it
 * trims to an address with a known proxy scheme (or none, read as http) and a host libcurl can
 * parse; the first usable one in a fixed order wins. http_agent() reads the proxy variables on
 * every call but the certificate file's name only once per process, and falls back to an agent
 * without extra certificates when that file cannot be read.
 */
#include <net/http_agent.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include <core/log.h>
#include <core/platform_info.h>
#include <core/text.h>

#include "curl_handles.h"
#include "log_targets.h"
#include "trusted_certificates.h"

namespace quelvarn::net {

namespace {

// Searched in this order: all-protocol before https before http, upper case before lower case
// within each pair.
constexpr std::array<std::string_view, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                             "https_proxy", "HTTP_PROXY", "http_proxy"};
// The proxy schemes libcurl speaks; an address without a scheme is an HTTP proxy.
constexpr std::array<std::string_view, 6> kProxySchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// Text that is all blanks gives an empty view; " a\r\n" gives "a".
std::string_view trim_ascii(std::string_view text) {
    auto const blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool names_a_host(std::string const& address) {
    CurlUrl url(curl_url());
    if (!url)
        return false;
    // CURLU_NON_SUPPORT_SCHEME lets a proxy scheme that this libcurl build has no protocol for
    // still be parsed for its host.
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    bool const named = host && *host;
    curl_free(host);
    return named;
}

std::optional<std::string> usable_proxy(std::string_view value) {
    auto trimmed = trim_ascii(value);
    if (trimmed.empty())
        return std::nullopt;
    std::string address(trimmed);
    auto separator = address.find("://");
    if (separator == std::string::npos) {
        address = "http://" + address;
    } else {
        auto scheme = core::ascii_lower(std::string_view(address).substr(0, separator));
        if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end())
            return std::nullopt;
    }
    if (!names_a_host(address))
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> environment_value(std::string_view name) {
    char const* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

ProxySettings proxy_from_environment(EnvironmentLookup const& lookup) {
    ProxySettings settings;
    for (auto name : kProxyVariables) {
        auto value = lookup(name);
        if (!value)
            continue;
        if (auto proxy = usable_proxy(*value)) {
            settings.proxy = std::move(proxy);
            break;
        }
    }
    // The no-proxy list is read whether or not a proxy was found, upper case first; a variable
    // that is set but empty still counts as set.
    settings.no_proxy = lookup("NO_PROXY");
    if (!settings.no_proxy)
        settings.no_proxy = lookup("no_proxy");
    return settings;
}

ProxySettings proxy_from_environment() {
    return proxy_from_environment(environment_value);
}

HttpAgent::HttpAgent(HttpAgentOptions options, std::unique_ptr<Certificates> certificates)
    : m_options(std::move(options))
    , m_certificates(std::move(certificates)) {}

HttpAgent::~HttpAgent() = default;

core::Result<std::shared_ptr<HttpAgent const>> HttpAgent::create(HttpAgentOptions options) {
    // libcurl itself is set up by the first transfer, so a process that never transfers never loads it.
    std::unique_ptr<Certificates> certificates;
    if (options.extra_ca_file)
        certificates = TRY(read_trusted_certificates(*options.extra_ca_file));
    return std::shared_ptr<HttpAgent const>(new HttpAgent(std::move(options), std::move(certificates)));
}

std::string const& http_user_agent() {
    static std::string const agent = fmt::format("Quelvarn/{}", core::product_version());
    return agent;
}

std::optional<std::filesystem::path> const& extra_ca_file_setting() {
    // The lambda runs once per process; a value of only blanks counts as unset, while any other
    // value is kept untrimmed as the path.
    static std::optional<std::filesystem::path> const file = []() -> std::optional<std::filesystem::path> {
        auto value = environment_value("QUELVARN_CA_FILE");
        if (!value || trim_ascii(*value).empty())
            return std::nullopt;
        return std::filesystem::path(*value);
    }();
    return file;
}

std::shared_ptr<HttpAgent const> http_agent() {
    HttpAgentOptions options;
    options.proxy = proxy_from_environment();
    options.extra_ca_file = extra_ca_file_setting();
    auto agent = HttpAgent::create(options);
    if (agent)
        return std::move(*agent);
    core::log_warn(kAgentLog, "the extra trusted certificates are left out", {{"error", agent.error().text}});
    options.extra_ca_file.reset();
    // Without an extra certificate file, create has no step that can fail, so its result is taken
    // without a check.
    return std::move(*HttpAgent::create(std::move(options)));
}

} // namespace quelvarn::net
