#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::net {

inline constexpr std::string_view kAgentLog = "quelvarn_net::agent";
inline constexpr std::string_view kDownloadLog = "quelvarn_net::download";

} // namespace quelvarn::net
