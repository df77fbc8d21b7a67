/*
 * Implements the plugin subcommands: cli_plugin dispatches a command word to helpers that read or
 * change the plugin registry held in the context and render the answer as text. install, enable,
 * disable, grant, revoke and uninstall change the registry. run looks a plugin up, builds a
 * capability request from the arguments or standard input and executes it through
 * plugin_host::run_capability with the host context. It then lists each recorded host call through
 * debug_host_call_outcome. grant parses the whole permission list before calling the registry, so
 * a bad name reaches set_grant with nothing.
 */
#include <desktop/cli/plugin_family.h>

#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/text.h>
#include <plugin_host/run.h>
#include <plugins/install.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>

namespace quelvarn::desktop::cli {

namespace {

using Args = std::vector<std::string>;
using plugins::InstalledPlugin;
using plugins::Permission;

// Keeps the order and any duplicates of the list, one display name per entry.
std::vector<std::string> display_names(std::vector<Permission> const& permissions) {
    std::vector<std::string> names;
    for (auto permission : permissions)
        names.emplace_back(plugins::permission_display_name(permission));
    return names;
}

// Capability ids are free text from the package: escaped, so that a package cannot drive the terminal.
std::string plugin_line(InstalledPlugin const& plugin) {
    std::vector<std::string> capabilities;
    for (auto const& capability : plugin.manifest.capabilities)
        capabilities.push_back(core::escape_control_characters(capability.id));
    // Incompatibility is appended inside the brackets, e.g. [disabled, incompatible]; granted
    // names and capability ids are each joined by single spaces.
    return fmt::format("{} {} [{}{}] host_api={} granted=[{}] capabilities=[{}]", plugin.manifest.id,
                       plugin.manifest.version, plugin.enabled ? "enabled" : "disabled",
                       plugin.compatible ? "" : ", incompatible", plugin.manifest.host_api,
                       fmt::join(display_names(plugin.granted.granted), " "), fmt::join(capabilities, " "));
}

std::string info_text(CliContext const& context) {
    auto const& limits = context.plugin_host.limits;
    std::vector<std::string> functions;
    // Each host function shows the permission its spec requires, or no permission when the spec
    // has none.
    for (auto const& spec : plugin_host::host_function_specs()) {
        if (spec.permission)
            functions.push_back(
                fmt::format("  {:<26} requires {}", spec.name, plugins::permission_display_name(*spec.permission)));
        else
            functions.push_back(fmt::format("  {:<26} no permission", spec.name));
    }
    // Memory pages are divided by 16 to print MiB, so 256 pages show as 16 MiB; the data and
    // plugins paths pass through core::lossy_utf8 on their native form.
    return fmt::format("Host API      {}\nData dir      {}\nPlugins dir   {}\nMemory limit  {} MiB\nTimeout       {} "
                       "ms\nHost calls    {} per run\nInference     the local model (load one with --model)\nHost "
                       "functions:\n{}",
                       context.plugin_registry->host_api_version(), core::lossy_utf8(context.paths.data_dir.native()),
                       core::lossy_utf8(context.paths.plugins.native()), limits.memory_max_pages / 16,
                       limits.call_timeout.count(), limits.max_host_calls, fmt::join(functions, "\n"));
}

core::Result<std::string> list_plugins(CliContext& context) {
    // A scan failure propagates; no plugins gives a sentence, otherwise one plugin_line per
    // plugin.
    auto plugins = TRY(context.plugin_registry->scan_installed_plugins());
    if (plugins.empty())
        return std::string("no plugins installed");
    std::vector<std::string> lines;
    for (auto const& plugin : plugins)
        lines.push_back(plugin_line(plugin));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

core::Result<std::string> install(CliContext& context, Args const& args) {
    auto source = TRY(required_arg(args, 1, "a package directory"));
    // The entry check handed to the installer is built from the same limits that run later uses.
    auto plugin = TRY(plugins::install_plugin_package(*context.plugin_registry, source,
                                                      plugin_host::entry_check(context.plugin_host.limits)));
    return fmt::format("installed {} {} (disabled, nothing granted) from {}", plugin.manifest.id,
                       plugin.manifest.version, source);
}

core::Result<std::string> set_enabled(CliContext& context, Args const& args, bool enabled) {
    auto id = TRY(required_arg(args, 1, "a plugin id"));
    auto plugin = TRY(context.plugin_registry->set_enabled(id, enabled));
    // Reports the enabled state the registry returned, not the one requested.
    return fmt::format("{} is now {}", plugin.manifest.id, plugin.enabled ? "enabled" : "disabled");
}

// Every piece of the list, untrimmed, empty ones included, before the registry is touched.
core::Result<std::vector<Permission>> parse_permission_list(std::string_view list) {
    std::vector<Permission> permissions;
    // Splitting read,,write yields an empty middle piece that is parsed like any name; the first
    // name that does not parse ends the whole list with an invalid_input failure.
    for (auto piece : std::views::split(list, ',')) {
        std::string_view name(piece.begin(), piece.end());
        auto permission = plugins::parse_permission(name);
        if (!permission)
            return core::fail(
                core::CoreError::invalid_input(fmt::format("unknown permission: {}", core::excerpt(name))));
        permissions.push_back(*permission);
    }
    return permissions;
}

core::Result<std::string> grant(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a plugin id"));
    auto list = TRY(required_arg(args, 2, "a comma-separated permission list"));
    plugins::PermissionGrant wanted;
    // The grant passed holds exactly the parsed list, and the reply shows the names the registry
    // reports as granted afterwards.
    wanted.granted = TRY(parse_permission_list(list));
    auto plugin = TRY(context.plugin_registry->set_grant(id, wanted));
    return fmt::format("{} granted [{}]", plugin.manifest.id, fmt::join(display_names(plugin.granted.granted), " "));
}

core::Result<std::string> revoke(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a plugin id"));
    // Passes an empty PermissionGrant, and the reply states that no permissions remain.
    auto plugin = TRY(context.plugin_registry->set_grant(id, {}));
    return fmt::format("{} has no permissions now", plugin.manifest.id);
}

core::Result<std::string> run(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a plugin id"));
    auto capability = TRY(required_arg(args, 2, "a capability id"));
    // A fourth argument, even empty, is the text; without one all of standard input is.
    auto input = args.size() > 3 ? args[3] : TRY(read_stdin_text());
    auto plugin = TRY(context.plugin_registry->find_plugin(id));
    // The language is fixed to en and the last field is null.
    plugin_host::CapabilityRequest request{std::move(capability), std::move(input), std::string("en"), nullptr};
    auto outcome = TRY(plugin_host::run_capability(context.plugin_host, plugin, request));
    std::vector<std::string> calls;
    for (auto const& call : outcome.host_calls)
        calls.push_back(fmt::format("{} -> {}", call.function, debug_host_call_outcome(call.outcome)));
    // Host calls are listed in the order recorded, one indented line each, followed by whether the
    // mock AI was used and the duration.
    return fmt::format("--- output ---\n{}\n--- host calls ---\n  {}\n--- meta ---\nmock_ai={} duration_ms={}",
                       outcome.output, fmt::join(calls, "\n  "), bool_text(outcome.used_mock_ai), outcome.duration_ms);
}

core::Result<std::string> uninstall(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a plugin id"));
    // The plug-in's stored pairs stay: a later installation of the same id finds them again.
    TRY_VOID(context.plugin_registry->remove_plugin(id));
    return fmt::format("{} removed", id);
}

} // namespace

std::string debug_host_call_outcome(plugin_host::HostCallOutcome const& outcome) {
    using namespace plugin_host;
    // Anything that is not Allowed, Denied or Failed prints as Throttled; the doubled braces below
    // are fmt escapes for literal braces.
    if (std::holds_alternative<HostCallAllowed>(outcome))
        return "Allowed";
    if (auto const* denied = std::get_if<HostCallDenied>(&outcome))
        return fmt::format("Denied {{ permission: \"{}\" }}", denied->permission);
    if (auto const* failed = std::get_if<HostCallFailed>(&outcome))
        return fmt::format("Failed {{ code: \"{}\" }}", failed->code);
    return "Throttled";
}

core::Result<std::string> cli_plugin(CliContext& context, Args const& args) {
    // Accepts help, -h and --help, while cli_model takes only help; enable and disable share
    // set_enabled with a flag.
    if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help")
        return help_text();
    auto const& word = args[0];
    if (word == "info")
        return info_text(context);
    if (word == "list")
        return list_plugins(context);
    if (word == "install")
        return install(context, args);
    if (word == "enable" || word == "disable")
        return set_enabled(context, args, word == "enable");
    if (word == "grant")
        return grant(context, args);
    if (word == "revoke")
        return revoke(context, args);
    if (word == "run")
        return run(context, args);
    if (word == "uninstall")
        return uninstall(context, args);
    return core::fail(usage_failure(fmt::format("unknown command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
