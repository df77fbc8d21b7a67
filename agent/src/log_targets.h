#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::agent {

inline constexpr std::string_view kJailLog = "quelvarn_agent::jail";
inline constexpr std::string_view kAgentLog = "quelvarn_desktop::agent";

} // namespace quelvarn::agent
