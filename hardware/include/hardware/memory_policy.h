#pragma once
// How much of the machine's memory a model may take; chosen by the user in the settings.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quelvarn::hardware {

enum class MemoryPolicy { Safe, Balanced, Advanced };

inline constexpr std::size_t policy_index(MemoryPolicy policy) { return static_cast<std::size_t>(policy); }

std::string_view memory_policy_name(MemoryPolicy policy); // "safe", "balanced", "advanced"
std::optional<MemoryPolicy> memory_policy_from_name(std::string_view name);

} // namespace quelvarn::hardware
