#pragma once
// Small helpers for the records' JSON writers.

#include <optional>

#include <core/json.h>

namespace quelvarn::hardware {

template <typename T> core::OrderedJson optional_json(std::optional<T> const& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
}

} // namespace quelvarn::hardware
