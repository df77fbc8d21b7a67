/*
 * Converts PerformanceProfile and MemoryPolicy values to and from their names through the
 * kPerformanceProfileNames and kMemoryPolicyNames tables, parsing yielding an optional.
 */
#include <core/profiles.h>

#include <core/enum_names.h>

namespace quelvarn::core {

std::string_view performance_profile_text(PerformanceProfile value) {
    return enum_name(kPerformanceProfileNames, value);
}

std::string_view memory_policy_text(MemoryPolicy value) {
    return enum_name(kMemoryPolicyNames, value);
}

std::optional<PerformanceProfile> parse_performance_profile(std::string_view text) {
    return enum_named(kPerformanceProfileNames, text);
}

std::optional<MemoryPolicy> parse_memory_policy(std::string_view text) {
    return enum_named(kMemoryPolicyNames, text);
}

} // namespace quelvarn::core
