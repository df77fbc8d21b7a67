#pragma once
// Writers for optional record fields: the value, or null when it is absent.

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

template <typename T, typename Write> core::OrderedJson optional_json(std::optional<T> const& value, Write write) {
    return value ? write(*value) : core::OrderedJson(nullptr);
}

template <typename T> core::OrderedJson optional_json(std::optional<T> const& value) {
    return optional_json(value, [](T const& present) { return core::OrderedJson(present); });
}

inline core::OrderedJson optional_json(std::optional<float> const& value) {
    return optional_json(value, float_json);
}

} // namespace quelvarn::models
