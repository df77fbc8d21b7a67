/*
 * Window commands for app information, interface error reports and the third-party notices, plus
 * parsing of the `--open` option. `app_info_command` logs interface readiness once per process and
 * reports, from the process arguments, which section the window should open first.
 * `third_party_notices_from` reads the notices file from the resource folder and returns its text
 * as JSON, turning each failure into a logged command error.
 */
#include <desktop/commands/app_commands.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/platform_info.h>
#include <core/text.h>
#include <platform/process_facts.h>
#include <storage/database.h>
#include <support/support_text.h>

#include <desktop/cli/arguments.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

#include "log_targets.h"

namespace quelvarn::desktop::commands {

namespace {

constexpr std::string_view kNoticesLogTarget = "quelvarn_desktop::notices";
constexpr std::string_view kNoticesFile = "THIRD_PARTY_NOTICES.txt";
// The only section names `--open` accepts, matched after lowercasing.
constexpr std::array<std::string_view, 6> kSections = {"chat", "models", "plugins", "documents", "settings", "about"};

// The lossy conversion lets paths that are not valid UTF-8 still be sent as JSON text.
std::string path_text(std::filesystem::path const& path) {
    return core::lossy_utf8(path.native());
}

void log_interface_ready_once() {
    // The static flag makes only the first call in the process log, even when several threads call
    // at once.
    static std::once_flag once;
    std::call_once(once, [] { core::log_info(kCommandsLog, "the interface is ready"); });
}

core::CoreError notices_failure(std::filesystem::path const& file, core::CoreError const& read_error) {
    std::error_code error;
    // The file is reported as absent only when the existence check succeeds and says no; if the
    // check itself fails, or the file exists, the read error is reported instead.
    if (!std::filesystem::exists(file, error) && !error)
        return core::CoreError::not_found(
            fmt::format("the third-party notices are not in this installation: {}", path_text(file)));
    return core::CoreError::io(fmt::format("cannot read {}: {}", path_text(file), read_error.text));
}

} // namespace

// Only the first `--open` decides. For example, "--open=Models" gives "models", "--open chat"
// takes the next word, "--open" as the last word gives nothing, and an unknown value gives nothing
// without looking at any later `--open`.
std::optional<std::string> initial_section(std::span<std::string const> arguments) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        auto const option = cli::split_option(arguments[index]);
        if (option.name != "--open")
            continue;
        if (!option.value && index + 1 == arguments.size())
            return std::nullopt;
        // Without an inline value the next word is taken, even if it is another option.
        std::string_view const value = option.value ? *option.value : std::string_view(arguments[index + 1]);
        // Text that is not valid UTF-8 is rejected before lowercasing.
        if (!core::is_valid_utf8(value))
            return std::nullopt;
        auto const lowered = core::to_lower_full(value);
        for (auto const section : kSections)
            if (lowered == section)
                return std::string(section);
        return std::nullopt;
    }
    return std::nullopt;
}

core::OrderedJson app_info_json(state::AppState const& state, std::optional<std::string> const& section) {
    core::OrderedJson info = core::OrderedJson::object();
    info["name"] = kAppName;
    info["version"] = core::product_version();
    info["host_api_version"] = state.host_api_version;
    info["schema_version"] = storage::CURRENT_SCHEMA_VERSION;
    info["data_dir"] = path_text(state.paths.data_dir);
    info["models_dir"] = path_text(state.paths.models);
    info["plugins_dir"] = path_text(state.paths.plugins);
    info["target_os"] = core::target_os();
    info["target_arch"] = core::target_arch();
    info["author"] = kAppAuthor;
    info["vendor"] = kAppVendor;
    info["homepage"] = kAppHomepage;
    // The section is JSON null when `--open` was absent or not recognised.
    info["initial_section"] = core::json_or_null(section);
    return info;
}

CommandAnswer third_party_notices_from(core::Result<std::filesystem::path> const& resource_dir) {
    if (!resource_dir)
        return std::unexpected(core::command_error_from(
            core::CoreError::not_found(fmt::format("no resource folder: {}", resource_dir.error().text))));
    auto const file = *resource_dir / kNoticesFile;
    auto content = core::read_file(file);
    std::optional<core::CoreError> failure;
    if (!content)
        failure = notices_failure(file, content.error());
    else if (!core::is_valid_utf8(*content))
        failure = core::CoreError::io(fmt::format("cannot read {}: the file is not valid UTF-8 text", path_text(file)));
    if (failure) {
        // Each failure is logged as a warning before being returned to the window.
        core::log_warn(kNoticesLogTarget, "could not show the third-party notices", {{"error", failure->display()}});
        return std::unexpected(core::command_error_from(std::move(*failure)));
    }
    return core::OrderedJson(std::move(*content));
}

ArgResult<CommandAnswer> app_info_command(CommandCall& call) {
    auto state = TRY(call.state());
    log_interface_ready_once();
    auto const arguments = platform::process_arguments();
    return app_info_json(*state, initial_section(arguments));
}

ArgResult<CommandAnswer> report_interface_error_command(CommandCall& call) {
    auto command = TRY(call.args().text("command"));
    auto code = TRY(call.args().text("code"));
    auto detail = TRY(call.args().text("detail"));
    // Cleaning is skipped when the entry would be filtered out anyway.
    if (core::log_enabled(core::LogLevel::Error, kCommandsLog))
        core::log_error(kCommandsLog, "a command failed in a way the interface could not explain",
                        {{"command", support::clean_support_text(command)},
                         {"code", support::clean_support_text(code)},
                         {"detail", support::clean_support_text(detail)}});
    // A report always answers with JSON null once its three arguments are read, whether or not it
    // was logged.
    return core::OrderedJson(nullptr);
}

ArgResult<CommandAnswer> third_party_notices_command(CommandCall& call) {
    return third_party_notices_from(call.app().resource_dir());
}

} // namespace quelvarn::desktop::commands
