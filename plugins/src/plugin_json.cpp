#include <plugins/plugin_json.h>

#include "json_fields.h"

namespace quelvarn::plugins {

using core::OrderedJson;
using namespace detail;

namespace {

OrderedJson manifest_json(PluginManifest const& manifest) {
    OrderedJson json = OrderedJson::object();
    json["id"] = manifest.id;
    json["name"] = manifest.name;
    json["version"] = manifest.version;
    json["host_api"] = manifest.host_api;
    json["kind"] = std::string(plugin_kind_name(manifest.kind));
    json["description"] = optional_json(manifest.description);
    json["author"] = optional_json(manifest.author);
    json["license"] = optional_json(manifest.license);
    json["homepage"] = optional_json(manifest.homepage);
    json["entrypoint"] = optional_json(manifest.entrypoint);
    json["permissions"] = permission_names_json(manifest.permissions);
    auto capabilities = OrderedJson::array();
    for (auto const& capability : manifest.capabilities) {
        OrderedJson item = OrderedJson::object();
        item["id"] = capability.id;
        item["title"] = capability.title;
        item["description"] = optional_json(capability.description);
        item["entry"] = optional_json(capability.entry);
        capabilities.push_back(std::move(item));
    }
    json["capabilities"] = std::move(capabilities);
    auto requirement = manifest.model_requirement.value_or(PluginModelRequirement{});
    OrderedJson model = OrderedJson::object();
    model["min_context_length"] =
        requirement.min_context_length ? OrderedJson(*requirement.min_context_length) : OrderedJson(nullptr);
    model["min_memory_bytes"] =
        requirement.min_memory_bytes ? OrderedJson(*requirement.min_memory_bytes) : OrderedJson(nullptr);
    model["preferred_model_ids"] = requirement.preferred_model_ids.value_or(std::vector<std::string>{});
    json["model_requirement"] = std::move(model);
    json["sha256"] = optional_json(manifest.sha256);
    return json;
}

} // namespace

OrderedJson installed_plugin_json(InstalledPlugin const& plugin) {
    OrderedJson json = OrderedJson::object();
    json["manifest"] = manifest_json(plugin.manifest);
    json["enabled"] = plugin.enabled;
    OrderedJson granted = OrderedJson::object();
    granted["granted"] = permission_names_json(plugin.granted.granted);
    granted["allowed_hosts"] = plugin.granted.allowed_hosts;
    granted["allowed_paths"] = plugin.granted.allowed_paths;
    json["granted"] = std::move(granted);
    json["installed_at"] = plugin.installed_at;
    json["path"] = plugin.path;
    json["compatible"] = plugin.compatible;
    json["entry_sha256"] = optional_json(plugin.entry_sha256);
    return json;
}

} // namespace quelvarn::plugins
