#include <support/update_endpoint.h>

#include <cstdlib>

namespace quelvarn::support {

std::string const& update_endpoint_url() {
    static std::string const url = [] {
        char const* value = std::getenv("QUELVARN_UPDATE_URL");
        return std::string(value && *value ? value : kDefaultUpdateUrl);
    }();
    return url;
}

std::string host_of_url(std::string const& url) {
    auto start = url.find("//");
    if (start == std::string::npos)
        return url;
    auto authority = url.substr(start + 2, url.find_first_of("/?#", start + 2) - (start + 2));
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    if (authority.starts_with('[')) // an IPv6 literal keeps its brackets
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

std::string update_host() {
    return host_of_url(update_endpoint_url());
}

} // namespace quelvarn::support
