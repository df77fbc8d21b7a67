#pragma once
// The log targets this module writes under, as QUELVARN_LOG filters name them.

#include <string_view>

namespace quelvarn::storage {

inline constexpr std::string_view kMigrationsLog = "quelvarn_storage::migrations";
inline constexpr std::string_view kSettingsLog = "quelvarn_storage::settings";

} // namespace quelvarn::storage
