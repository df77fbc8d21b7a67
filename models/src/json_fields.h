#pragma once
// The float form of record fields (optional fields go through core::json_or_null).

#include <cmath>
#include <optional>

#include <core/json.h>

namespace quelvarn::models {

// The shortest form that reads back as the same 32-bit value; null when not finite.
inline core::OrderedJson float_json(float value) {
    if (!std::isfinite(value))
        return nullptr;
    return core::shortest_f32(value);
}

} // namespace quelvarn::models
