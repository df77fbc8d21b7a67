#pragma once
// The user's memory policy comes from the settings record; the budget tables are indexed by it.

#include <cstddef>

#include <storage/settings.h>

namespace quelvarn::hardware {

using storage::MemoryPolicy;

// safe 0, balanced 1, advanced 2
inline constexpr std::size_t policy_index(MemoryPolicy policy) {
    return static_cast<std::size_t>(policy);
}

} // namespace quelvarn::hardware
