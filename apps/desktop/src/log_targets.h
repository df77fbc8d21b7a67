#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::desktop {

inline constexpr std::string_view kDesktopLog = "quelvarn_desktop";
inline constexpr std::string_view kCommandsLog = "quelvarn_desktop::commands";
inline constexpr std::string_view kPathsLog = "quelvarn_desktop::paths";
inline constexpr std::string_view kStateLog = "quelvarn_desktop::state";

} // namespace quelvarn::desktop
