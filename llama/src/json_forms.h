#pragma once
// A small helper of the JSON forms written in this module.

#include <optional>

#include <core/json.h>

namespace quelvarn::llama {

// The value, or JSON null when it is absent.
template <typename T> core::OrderedJson json_or_null(std::optional<T> const& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
}

} // namespace quelvarn::llama
