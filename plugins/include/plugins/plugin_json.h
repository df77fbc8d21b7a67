#pragma once
// The JSON form of an installed plug-in that the interface receives: compact, every key always written,
// absent values as null, `model_requirement` always an object.

#include <core/json.h>
#include <plugins/registry.h>

namespace quelvarn::plugins {

core::OrderedJson installed_plugin_json(InstalledPlugin const& plugin);

} // namespace quelvarn::plugins
