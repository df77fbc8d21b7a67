#pragma once
// Where the update check asks: QUELVARN_UPDATE_URL, read once, else the vendor's manifest address.

#include <string>

namespace quelvarn::support {

inline constexpr char const* kDefaultUpdateUrl = "https://quelvarn.app/latest.json";

// The manifest address in force for this process.
std::string const& update_endpoint_url();

// The host name of an address: between "//" and the next '/', ':', '?' or '#' (user info dropped);
// the whole text when it has no "//".
std::string host_of_url(std::string const& url);

// host_of_url(update_endpoint_url()).
std::string update_host();

} // namespace quelvarn::support
