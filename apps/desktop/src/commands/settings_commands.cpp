/*
 * Reads and writes the stored app settings for the settings commands. Each command answers with
 * the full settings record as JSON, whatever part it changed. Saving replaces the whole record
 * through the settings store's change call but keeps the stored selected model. A second callback
 * then hands the stored record to the runtime. The thinking toggle edits one field and does not
 * touch the runtime.
 */
#include <desktop/commands/settings_commands.h>

#include <llama/runtime_settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

// Every settings command ends here, so a failed load or change becomes an error answer and a
// success becomes app_settings_to_json of the record.
CommandAnswer settings_answer(core::Result<storage::AppSettings> result) {
    return answer_from(std::move(result),
                       [](storage::AppSettings const& settings) { return storage::app_settings_to_json(settings); });
}

} // namespace

core::Result<storage::AppSettings> get_settings(state::AppState& state) {
    return state.settings->load();
}

core::Result<storage::AppSettings> save_settings(state::AppState& state, storage::AppSettings incoming) {
    // The first callback edits the record in place. The second receives the stored record and
    // applies it to the runtime.
    return state.settings->change(
        [&](storage::AppSettings& record) {
            // The selected model changes only through the model start, switch and delete commands.
            auto selected = std::move(record.selected_model_id);
            // Every field, including ones the caller left at their defaults, comes from incoming.
            // For example, incoming with selected_model_id "a" over a stored "b" keeps "b".
            record = std::move(incoming);
            record.selected_model_id = std::move(selected);
        },
        [&](storage::AppSettings const& stored) { llama::apply_settings_to_runtime(*state.runtime, stored); });
}

core::Result<storage::AppSettings> set_chat_thinking(state::AppState& state, bool enabled) {
    // No runtime callback is passed, so only the stored record changes.
    return state.settings->change([&](storage::AppSettings& record) { record.chat_thinking = enabled; });
}

ArgResult<CommandAnswer> get_settings_command(CommandCall& call) {
    auto state = TRY(call.state());
    return settings_answer(get_settings(*state));
}

ArgResult<CommandAnswer> save_settings_command(CommandCall& call) {
    auto state = TRY(call.state());
    // The settings argument must parse through app_settings_from_json; a parse failure returns
    // before the store is touched.
    auto incoming = TRY(call.args().record<storage::AppSettings>("settings", storage::app_settings_from_json));
    return settings_answer(save_settings(*state, std::move(incoming)));
}

ArgResult<CommandAnswer> set_chat_thinking_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto enabled = TRY(call.args().flag("enabled"));
    return settings_answer(set_chat_thinking(*state, enabled));
}

} // namespace quelvarn::desktop::commands
