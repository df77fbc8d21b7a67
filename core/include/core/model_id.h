#pragma once
// The one limit on model ids, shared by the models folder and by what arrives from outside.

#include <cstddef>

namespace quelvarn::core {

// Ids name files in the models folder, which holds none longer. A longer id from outside (a transcript)
// names no model this program ever had.
inline constexpr std::size_t kMaxModelIdBytes = 200;

} // namespace quelvarn::core
