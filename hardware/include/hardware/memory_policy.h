#pragma once
// The user's memory policy (core's shared enum, stored in the settings record); the budget tables are
// indexed by it.

#include <cstddef>

#include <core/profiles.h>

namespace quelvarn::hardware {

using core::MemoryPolicy;

// safe 0, balanced 1, advanced 2
inline constexpr std::size_t policy_index(MemoryPolicy policy) {
    return static_cast<std::size_t>(policy);
}

} // namespace quelvarn::hardware
