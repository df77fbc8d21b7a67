#pragma once
// The shared enums of the settings that the machine rules, the runtime and the settings record all
// read: how a loaded model runs and how much memory Quelvarn may commit. Pure values; any thread.

#include <optional>
#include <string_view>
#include <utility>

namespace quelvarn::core {

enum class PerformanceProfile { Eco, Balanced, Performance };
enum class MemoryPolicy { Safe, Balanced, Advanced };

// The words each value is written as and read from; "low_resource" is an older spelling of eco:
// read, never written.
inline constexpr std::pair<PerformanceProfile, std::string_view> kPerformanceProfileNames[] = {
    {PerformanceProfile::Eco, "eco"},
    {PerformanceProfile::Balanced, "balanced"},
    {PerformanceProfile::Performance, "performance"},
    {PerformanceProfile::Eco, "low_resource"}};
inline constexpr std::pair<MemoryPolicy, std::string_view> kMemoryPolicyNames[] = {
    {MemoryPolicy::Safe, "safe"}, {MemoryPolicy::Balanced, "balanced"}, {MemoryPolicy::Advanced, "advanced"}};

// "eco", "balanced", "performance"; "safe", "balanced", "advanced".
std::string_view performance_profile_text(PerformanceProfile value);
std::string_view memory_policy_text(MemoryPolicy value);
// Exact and case-sensitive, older spellings included.
std::optional<PerformanceProfile> parse_performance_profile(std::string_view text);
std::optional<MemoryPolicy> parse_memory_policy(std::string_view text);

} // namespace quelvarn::core
