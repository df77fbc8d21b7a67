#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::platform {

inline constexpr std::string_view kBridgeLog = "quelvarn_platform::bridge";
inline constexpr std::string_view kMainThreadLog = "quelvarn_platform::main_thread";
inline constexpr std::string_view kSchemeLog = "quelvarn_platform::scheme";
inline constexpr std::string_view kWindowLog = "quelvarn_platform::window";

} // namespace quelvarn::platform
