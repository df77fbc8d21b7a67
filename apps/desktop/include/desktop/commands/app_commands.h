#pragma once
// The application-level commands: app_info, report_interface_error and third_party_notices.
// Synchronous; any thread; they read files and the process's arguments but take no locks.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <core/json.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

// Build-time texts of AppInfo.
inline constexpr std::string_view kAppName = "Quelvarn";
inline constexpr std::string_view kAppAuthor = "The Quelvarn developers";
inline constexpr std::string_view kAppVendor = "Quelvarn";
inline constexpr std::string_view kAppHomepage = "https://quelvarn.app";

// The view named after the first "--open" (or in the first "--open=…") among all process arguments
// (program path included):
// lower-cased and one of chat, models, plugins, documents, settings, about; otherwise nothing.
// Arguments are the system's bytes; one that is not valid UTF-8 matches nothing.
std::optional<std::string> initial_section(std::span<std::string const> arguments);

// The AppInfo record, members in their fixed order.
core::OrderedJson app_info_json(state::AppState const& state, std::optional<std::string> const& section);

// Reads THIRD_PARTY_NOTICES.txt from the resource folder; logs a warning when it cannot.
CommandAnswer third_party_notices_from(core::Result<std::filesystem::path> const& resource_dir);

ArgResult<CommandAnswer> app_info_command(CommandCall& call);
ArgResult<CommandAnswer> report_interface_error_command(CommandCall& call);
ArgResult<CommandAnswer> third_party_notices_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
