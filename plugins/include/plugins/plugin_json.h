#pragma once
// The JSON form of an installed plug-in that the interface receives: compact, every key always written,
// absent values as null, `model_requirement` always an object.

#include <core/json.h>
#include <plugins/registry.h>

namespace quelvarn::plugins {

core::OrderedJson installed_plugin_json(InstalledPlugin const& plugin);

// The interface's request to replace a plug-in's grant.
struct GrantRequest {
    std::string id;
    PermissionGrant grant;
};

// `id` and `grant` are required, other keys ignored; within `grant`, `granted` is required (each
// permission its name, or an object with the name as its only key) and the host and path lists may be
// left out. InvalidInput naming the problem otherwise.
[[nodiscard]] core::Result<GrantRequest> grant_request_from_json(core::OrderedJson const& value);

} // namespace quelvarn::plugins
