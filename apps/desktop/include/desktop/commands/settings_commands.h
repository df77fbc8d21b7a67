#pragma once
// The settings commands: get_settings, save_settings and set_chat_thinking. Synchronous; they block
// on the database. The changing ones hold AppState's settings lock around their read and write.

#include <storage/settings.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

core::Result<storage::AppSettings> get_settings(state::AppState& state);
// Stores `incoming` (sanitised) with the stored selected_model_id kept; answers the record read back.
core::Result<storage::AppSettings> save_settings(state::AppState& state, storage::AppSettings incoming);
core::Result<storage::AppSettings> set_chat_thinking(state::AppState& state, bool enabled);

ArgResult<CommandAnswer> get_settings_command(CommandCall& call);
ArgResult<CommandAnswer> save_settings_command(CommandCall& call);
ArgResult<CommandAnswer> set_chat_thinking_command(CommandCall& call);

} // namespace quelvarn::desktop::commands
