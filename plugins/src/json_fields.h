/*
 * Typed readers that turn JSON members into plug-in record fields, returning Result so callers
 * chain them with TRY. present makes null the same as absent, and every optional reader builds on
 * it. required_string looks the member up directly, so a null required member reports "must be a
 * string" rather than "missing field". permission_list maps names through parse_permission, and
 * permission_names_json writes them back the same way.
 */
#pragma once
// Typed reads of JSON members for the plug-in records. A missing optional member and null are the same;
// every failure is InvalidInput naming the member.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <core/json.h>
#include <core/text.h>
#include <plugins/permission.h>

namespace quelvarn::plugins::detail {

using core::CoreError;
using core::OrderedJson;
using core::Result;
using core::Status;

// For example, field_error("id", "a string") gives "`id` must be a string".
inline CoreError field_error(std::string_view key, std::string_view expected) {
    return CoreError::invalid_input(fmt::format("`{}` must be {}", key, expected));
}

inline Status require_object(OrderedJson const& value, std::string_view what) {
    if (!value.is_object())
        return core::fail(CoreError::invalid_input(fmt::format("{} must be a JSON object", what)));
    return {};
}

// Returns a pointer into `object`; it stays valid only while that JSON value is unchanged.
inline OrderedJson const* present(OrderedJson const& object, std::string_view key) {
    auto const* member = core::find_member(object, key);
    return member && !member->is_null() ? member : nullptr;
}

inline Result<std::string> required_string(OrderedJson const& object, std::string_view key) {
    auto const* member = core::find_member(object, key);
    if (!member)
        return core::fail(CoreError::invalid_input(fmt::format("missing field `{}`", key)));
    if (!member->is_string())
        return core::fail(field_error(key, "a string"));
    return member->get<std::string>();
}

inline Result<std::optional<std::string>> optional_string(OrderedJson const& object, std::string_view key) {
    auto const* member = present(object, key);
    if (!member)
        return std::optional<std::string>();
    if (!member->is_string())
        return core::fail(field_error(key, "a string or null"));
    return std::optional<std::string>(member->get<std::string>());
}

// Fails the whole list on the first non-string item; an empty array is accepted, and `key` is used
// only in messages.
inline Result<std::vector<std::string>> string_list(OrderedJson const& value, std::string_view key) {
    if (!value.is_array())
        return core::fail(field_error(key, "an array of strings"));
    std::vector<std::string> result;
    for (auto const& item : value) {
        if (!item.is_string())
            return core::fail(field_error(key, "an array of strings"));
        result.push_back(item.get<std::string>());
    }
    return result;
}

// A missing list, a null one and [] all give the same empty vector.
inline Result<std::vector<std::string>> optional_string_list(OrderedJson const& object, std::string_view key) {
    auto const* member = present(object, key);
    if (!member)
        return std::vector<std::string>();
    return string_list(*member, key);
}

// Keeps order and duplicates; names must match exactly, so "AiInference" or "AI_INFERENCE" is
// reported as an unknown permission.
inline Result<std::vector<Permission>> permission_list(OrderedJson const& value, std::string_view key) {
    if (!value.is_array())
        return core::fail(field_error(key, "an array of permission names"));
    std::vector<Permission> result;
    for (auto const& item : value) {
        if (!item.is_string())
            return core::fail(field_error(key, "an array of permission names"));
        auto permission = parse_permission(item.get_ref<std::string const&>());
        if (!permission)
            return core::fail(CoreError::invalid_input(fmt::format(
                "unknown permission `{}` in `{}`", core::excerpt(item.get_ref<std::string const&>()), key)));
        result.push_back(*permission);
    }
    return result;
}

// Inverse of permission_list: a list written here reads back to the same permissions.
inline OrderedJson permission_names_json(std::vector<Permission> const& permissions) {
    auto array = OrderedJson::array();
    for (auto permission : permissions)
        array.push_back(std::string(permission_name(permission)));
    return array;
}

} // namespace quelvarn::plugins::detail
