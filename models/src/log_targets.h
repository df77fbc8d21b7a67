#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::models {

inline constexpr std::string_view kDownloadLog = "quelvarn_models::download";
inline constexpr std::string_view kStoreLog = "quelvarn_models::store";

} // namespace quelvarn::models
