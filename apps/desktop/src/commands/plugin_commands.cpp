/*
 * Plugin commands: listing installed plugins, runtime limits and logs, enabling and granting,
 * installing and uninstalling, and running a plugin capability. Registry reads and flag changes
 * answer synchronously. Install, uninstall and capability runs are pool bodies that capture their
 * arguments and work on the registered AppState. Enabling, granting and installing answer with the
 * affected plugin's JSON, and a capability run answers with its outcome's JSON.
 */
#include <desktop/commands/plugin_commands.h>

#include <plugins/install.h>
#include <plugins/plugin_json.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

using core::OrderedJson;

// Shared by the commands that end with a single plugin record, so each answers with that plugin's
// JSON.
CommandAnswer plugin_answer(core::Result<plugins::InstalledPlugin> result) {
    return answer_from(std::move(result), plugins::installed_plugin_json);
}

// The untyped argument is turned into the ordered form that grant_request_from_json takes, then
// parsed.
core::Result<plugins::GrantRequest> read_grant_request(core::Json const& value) {
    return plugins::grant_request_from_json(OrderedJson(value));
}

// Accepts any JSON value without checking it, so options of any shape pass argument reading.
core::Result<OrderedJson> read_any_json(core::Json const& value) {
    return OrderedJson(value);
}

} // namespace

// Looks up the plugin first and loads the settings second, and either failure stops before
// anything runs. The capability id and the input are taken by value and moved into the request.
core::Result<plugin_host::RunOutcome> run_requested_capability(state::AppState& state, std::string const& plugin_id,
                                                               std::string capability_id, std::string input,
                                                               OrderedJson options) {
    auto plugin = TRY(state.plugin_registry->find_plugin(plugin_id));
    auto settings = TRY(state.settings->load());
    // The locale comes from the saved language on every run, so a language change applies to the
    // next capability run.
    std::string locale(storage::language_text(settings.language));
    plugin_host::CapabilityRequest request{std::move(capability_id), std::move(input), std::move(locale),
                                           std::move(options)};
    return plugin_host::run_capability(state.plugin_host, plugin, request);
}

// Removes the plugin from the registry first and deletes its storage only if that succeeded. If
// the storage delete then fails, the plugin is already out of the registry and the answer carries
// the storage error.
core::Status remove_plugin_and_storage(state::AppState& state, std::string const& plugin_id) {
    TRY_VOID(state.plugin_registry->remove_plugin(plugin_id));
    return state.desktop_host->delete_plugin_storage(plugin_id);
}

ArgResult<CommandAnswer> list_plugins_command(CommandCall& call) {
    auto state = TRY(call.state());
    return answer_from(state->plugin_registry->scan_installed_plugins(),
                       [](std::vector<plugins::InstalledPlugin> const& list) {
                           auto array = OrderedJson::array();
                           for (auto const& plugin : list)
                               array.push_back(plugins::installed_plugin_json(plugin));
                           return array;
                       });
}

ArgResult<CommandAnswer> plugin_runtime_info_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Reports the host's limits, the same ones install uses to check a plugin's entry.
    return CommandAnswer(plugin_host::plugin_runtime_info_json(state->plugin_host.limits));
}

ArgResult<CommandAnswer> plugin_logs_command(CommandCall& call) {
    auto state = TRY(call.state());
    // The plugin logs are converted directly to a JSON value.
    return CommandAnswer(OrderedJson(state->desktop_host->plugin_logs()));
}

ArgResult<CommandAnswer> set_plugin_enabled_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto id = TRY(call.args().text("id"));
    auto enabled = TRY(call.args().flag("enabled"));
    // enabled is a required flag, so a missing value fails argument reading before the registry
    // changes.
    return plugin_answer(state->plugin_registry->set_enabled(id, enabled));
}

ArgResult<CommandAnswer> set_plugin_grant_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto request = TRY(call.args().record<plugins::GrantRequest>("request", read_grant_request));
    // The plugin id and the grant both come from the single request record.
    return plugin_answer(state->plugin_registry->set_grant(request.id, request.grant));
}

ArgResult<BlockingBody> install_plugin_command(ArgReader const& args) {
    auto source = TRY(args.text("sourcePath"));
    return [source = std::move(source)](state::AppState& state, state::DesktopApp&) {
        // The entry check is built from the same host limits that the runtime info command
        // reports.
        return plugin_answer(plugins::install_plugin_from_folder(*state.plugin_registry, source,
                                                                 plugin_host::entry_check(state.plugin_host.limits)));
    };
}

ArgResult<BlockingBody> uninstall_plugin_command(ArgReader const& args) {
    auto id = TRY(args.text("id"));
    return [id = std::move(id)](state::AppState& state, state::DesktopApp&) {
        return answer_from(remove_plugin_and_storage(state, id));
    };
}

ArgResult<BlockingBody> run_plugin_capability_command(ArgReader const& args) {
    auto plugin_id = TRY(args.text("pluginId"));
    auto capability_id = TRY(args.text("capabilityId"));
    auto input = TRY(args.text("input"));
    // options is optional, and whatever it holds is taken without checking its shape.
    auto options = TRY(args.optional_record<OrderedJson>("options", read_any_json));
    return [plugin_id = std::move(plugin_id), capability_id = std::move(capability_id), input = std::move(input),
            options = std::move(options)](state::AppState& state, state::DesktopApp&) {
        return answer_from(
            run_requested_capability(state, plugin_id, capability_id, input, options.value_or(OrderedJson(nullptr))),
            plugin_host::run_outcome_json);
    };
}

} // namespace quelvarn::desktop::commands
