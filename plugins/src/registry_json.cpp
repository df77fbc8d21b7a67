/*
 * Turns the registry state into the pretty-printed JSON text kept on disk and parses that text
 * back. Writing emits every field of each plugin, nulls included. Parsing treats each field of an
 * entry as optional, except that a grant that is present must contain granted, and any bad entry
 * fails the whole parse with the plugin id in the message.
 */
#include <plugins/registry.h>

#include <fmt/format.h>

#include <core/json.h>
#include <core/text.h>

#include "json_fields.h"

namespace quelvarn::plugins {

using core::CoreError;
using core::OrderedJson;
using core::Result;
using namespace detail;

namespace {

OrderedJson grant_json(PermissionGrant const& grant) {
    OrderedJson json = OrderedJson::object();
    json["granted"] = permission_names_json(grant.granted);
    json["allowed_hosts"] = grant.allowed_hosts;
    json["allowed_paths"] = grant.allowed_paths;
    return json;
}

Result<PermissionGrant> grant_from_json(OrderedJson const& value) {
    TRY_VOID(require_object(value, "`grant`"));
    PermissionGrant grant;
    auto const* granted = core::find_member(value, "granted");
    if (!granted)
        return core::fail(CoreError::invalid_input("missing field `granted`"));
    // Here the list goes through permission_list, not the per-item parsing that grant requests
    // use.
    grant.granted = TRY(permission_list(*granted, "granted"));
    grant.allowed_hosts = TRY(optional_string_list(value, "allowed_hosts"));
    grant.allowed_paths = TRY(optional_string_list(value, "allowed_paths"));
    return grant;
}

Result<PluginState> state_from_json(OrderedJson const& value) {
    TRY_VOID(require_object(value, "a plugin entry"));
    PluginState state;
    // Absent fields keep the defaults of a fresh PluginState.
    if (auto const* enabled = present(value, "enabled")) {
        if (!enabled->is_boolean())
            return core::fail(field_error("enabled", "a boolean"));
        state.enabled = enabled->get<bool>();
    }
    if (auto const* grant = present(value, "grant"))
        state.grant = TRY(grant_from_json(*grant));
    if (auto const* installed_at = present(value, "installed_at"))
        state.installed_at = TRY(core::read_integer<std::uint64_t>(*installed_at, "`installed_at`"));
    // The digest is read through optional_string, so its handling of absent and null values
    // decides what an entry without a digest stores.
    state.entry_sha256 = TRY(optional_string(value, "entry_sha256"));
    return state;
}

} // namespace

std::string write_registry_text(RegistryState const& state) {
    OrderedJson plugins = OrderedJson::object();
    for (auto const& [id, entry] : state.plugins) {
        OrderedJson json = OrderedJson::object();
        json["enabled"] = entry.enabled;
        json["grant"] = grant_json(entry.grant);
        json["installed_at"] = entry.installed_at;
        json["entry_sha256"] = core::json_or_null(entry.entry_sha256);
        plugins[id] = std::move(json);
    }
    OrderedJson root = OrderedJson::object();
    root["plugins"] = std::move(plugins);
    // Two-space indent, non-ASCII kept as it is, and invalid UTF-8 replaced instead of throwing,
    // so writing does not fail on bad text.
    return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<RegistryState> parse_registry_text(std::string_view text) {
    auto json = TRY(core::parse_ordered_json_strict_with_map(text, "plugins"));
    TRY_VOID(require_object(json, "the registry"));
    RegistryState state;
    // A document without "plugins" is an empty registry, not an error.
    auto const* plugins = present(json, "plugins");
    if (!plugins)
        return state;
    TRY_VOID(require_object(*plugins, "`plugins`"));
    // Entries are read in document order, and each is stored under its id.
    for (auto const& [id, value] : plugins->items()) {
        auto entry = state_from_json(value);
        // Entry errors are wrapped with the id, e.g. "plugin `x`: " followed by the entry's own
        // error text.
        if (!entry)
            return core::fail(
                CoreError::invalid_input(fmt::format("plugin `{}`: {}", core::excerpt(id), entry.error().text)));
        state.plugins[id] = std::move(*entry);
    }
    return state;
}

} // namespace quelvarn::plugins
