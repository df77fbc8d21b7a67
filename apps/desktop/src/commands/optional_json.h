#pragma once
// An optional value as JSON: the value, or null when it is absent.

#include <optional>

#include <core/json.h>

namespace quelvarn::desktop::commands {

template <typename T> core::OrderedJson json_or_null(std::optional<T> const& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson(nullptr);
}

} // namespace quelvarn::desktop::commands
