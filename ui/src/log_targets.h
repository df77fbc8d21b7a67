#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::ui {

inline constexpr std::string_view kAssetsLog = "quelvarn_ui::assets";

} // namespace quelvarn::ui
