#pragma once
// The script injected at document start that defines window.__QUELVARN_BRIDGE__.

#include <string_view>

namespace quelvarn::platform {

extern std::string_view const kBridgeScript;

// The script message handler the bridge posts to.
inline constexpr char kBridgeHandlerName[] = "quelvarn";

} // namespace quelvarn::platform
