#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::core {

inline constexpr std::string_view kProbeCacheLog = "quelvarn_core::probe_cache";
inline constexpr std::string_view kThreadLog = "quelvarn_core::thread";

} // namespace quelvarn::core
