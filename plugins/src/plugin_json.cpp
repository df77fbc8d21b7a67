/*
 * Converts installed plugins to ordered JSON and parses grant requests from JSON.
 * installed_plugin_json nests manifest_json and writes optional fields as null through
 * json_or_null, so every key is present in every object. grant_request_from_json checks the
 * request shape step by step and turns each permission entry into a Permission through
 * requested_permission.
 */
#include <plugins/plugin_json.h>

#include <core/text.h>

#include "json_fields.h"

namespace quelvarn::plugins {

using core::OrderedJson;
using namespace detail;

namespace {

// A permission as its name, or as an object with the name as its only key.
Result<Permission> requested_permission(OrderedJson const& item) {
    // Points into the item's own storage, so no string is copied.
    std::string const* name = nullptr;
    if (item.is_string())
        name = &item.get_ref<std::string const&>();
    else if (item.is_object() && item.size() == 1)
        name = &item.begin().key();
    // Any other shape, including an object with zero or two keys, gets the same field error as a
    // `granted` that is not an array.
    if (!name)
        return core::fail(field_error("granted", "an array of permission names"));
    auto permission = parse_permission(*name);
    if (!permission)
        return core::fail(
            CoreError::invalid_input(fmt::format("unknown permission `{}` in `granted`", core::excerpt(*name))));
    return *permission;
}

OrderedJson manifest_json(PluginManifest const& manifest) {
    OrderedJson json = OrderedJson::object();
    json["id"] = manifest.id;
    json["name"] = manifest.name;
    json["version"] = manifest.version;
    json["host_api"] = manifest.host_api;
    json["kind"] = std::string(plugin_kind_name(manifest.kind));
    json["description"] = core::json_or_null(manifest.description);
    json["author"] = core::json_or_null(manifest.author);
    json["license"] = core::json_or_null(manifest.license);
    json["homepage"] = core::json_or_null(manifest.homepage);
    json["entrypoint"] = core::json_or_null(manifest.entrypoint);
    json["permissions"] = permission_names_json(manifest.permissions);
    auto capabilities = OrderedJson::array();
    for (auto const& capability : manifest.capabilities) {
        OrderedJson item = OrderedJson::object();
        item["id"] = capability.id;
        item["title"] = capability.title;
        item["description"] = core::json_or_null(capability.description);
        item["entry"] = core::json_or_null(capability.entry);
        capabilities.push_back(std::move(item));
    }
    json["capabilities"] = std::move(capabilities);
    // A manifest without a model requirement still gets the model_requirement object, with null
    // limits and an empty id list, so readers always find the same keys.
    auto requirement = manifest.model_requirement.value_or(PluginModelRequirement{});
    OrderedJson model = OrderedJson::object();
    model["min_context_length"] = core::json_or_null(requirement.min_context_length);
    model["min_memory_bytes"] = core::json_or_null(requirement.min_memory_bytes);
    model["preferred_model_ids"] = requirement.preferred_model_ids.value_or(std::vector<std::string>{});
    json["model_requirement"] = std::move(model);
    json["sha256"] = core::json_or_null(manifest.sha256);
    return json;
}

} // namespace

OrderedJson installed_plugin_json(InstalledPlugin const& plugin) {
    OrderedJson json = OrderedJson::object();
    json["manifest"] = manifest_json(plugin.manifest);
    // The granted block is written with the same three keys that grant_request_from_json reads
    // back.
    json["enabled"] = plugin.enabled;
    OrderedJson granted = OrderedJson::object();
    granted["granted"] = permission_names_json(plugin.granted.granted);
    granted["allowed_hosts"] = plugin.granted.allowed_hosts;
    granted["allowed_paths"] = plugin.granted.allowed_paths;
    json["granted"] = std::move(granted);
    json["installed_at"] = plugin.installed_at;
    json["path"] = plugin.path;
    json["compatible"] = plugin.compatible;
    json["entry_sha256"] = core::json_or_null(plugin.entry_sha256);
    return json;
}

Result<GrantRequest> grant_request_from_json(OrderedJson const& value) {
    TRY_VOID(require_object(value, "the grant request"));
    GrantRequest request;
    // Checks run in the order id, grant, granted, then the lists, so the first problem found is
    // the one reported.
    request.id = TRY(required_string(value, "id"));
    auto const* grant = core::find_member(value, "grant");
    if (!grant)
        return core::fail(CoreError::invalid_input("missing field `grant`"));
    TRY_VOID(require_object(*grant, "`grant`"));
    auto const* granted = core::find_member(*grant, "granted");
    if (!granted)
        return core::fail(CoreError::invalid_input("missing field `granted`"));
    if (!granted->is_array())
        return core::fail(field_error("granted", "an array of permission names"));
    // The first bad entry fails the whole request; duplicate permissions are kept as given.
    for (auto const& item : *granted) {
        auto permission = TRY(requested_permission(item));
        request.grant.granted.push_back(permission);
    }
    request.grant.allowed_hosts = TRY(optional_string_list(*grant, "allowed_hosts"));
    request.grant.allowed_paths = TRY(optional_string_list(*grant, "allowed_paths"));
    return request;
}

} // namespace quelvarn::plugins
