#pragma once
// The one limit on model ids, shared by the models folder and by what arrives from outside.

#include <cstddef>
#include <string_view>

#include <core/error.h>

namespace quelvarn::core {

// Ids name files in the models folder, which holds none longer. A longer id from outside (a transcript,
// the page) names no model this program ever had.
inline constexpr std::size_t kMaxModelIdBytes = 200;

// Invalid input "{owner} may have at most 200 bytes, and this one has {n}" for a longer id; `owner`
// names where the id was to go ("a transcript's model_id").
[[nodiscard]] Status check_model_id_length(std::string_view id, std::string_view owner);

} // namespace quelvarn::core
