#include <desktop/commands/settings_commands.h>

#include <mutex>

#include <llama/runtime_settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

CommandAnswer settings_answer(core::Result<storage::AppSettings> result) {
    return answer_from(std::move(result),
                       [](storage::AppSettings const& settings) { return storage::app_settings_to_json(settings); });
}

} // namespace

core::Result<storage::AppSettings> get_settings(state::AppState& state) {
    return storage::load_settings(*state.database);
}

core::Result<storage::AppSettings> save_settings(state::AppState& state, storage::AppSettings incoming) {
    std::lock_guard settings_lock(state.settings_lock);
    auto record = storage::sanitise_settings(std::move(incoming));
    auto stored = TRY(storage::load_settings(*state.database));
    // The selected model changes only through the model start, switch and delete commands.
    record.selected_model_id = stored.selected_model_id;
    TRY_VOID(storage::store_settings(*state.database, record));
    auto read_back = TRY(storage::load_settings(*state.database));
    llama::apply_settings_to_runtime(*state.runtime, read_back);
    return read_back;
}

core::Result<storage::AppSettings> set_chat_thinking(state::AppState& state, bool enabled) {
    TRY_VOID(storage::change_settings(*state.database, state.settings_lock,
                                      [&](storage::AppSettings& record) { record.chat_thinking = enabled; }));
    return storage::load_settings(*state.database);
}

ArgResult<CommandAnswer> get_settings_command(CommandCall& call) {
    auto state = TRY(call.state());
    return settings_answer(get_settings(*state));
}

ArgResult<CommandAnswer> save_settings_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto incoming = TRY(call.args().record<storage::AppSettings>("settings", storage::app_settings_from_json));
    return settings_answer(save_settings(*state, std::move(incoming)));
}

ArgResult<CommandAnswer> set_chat_thinking_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto enabled = TRY(call.args().flag("enabled"));
    return settings_answer(set_chat_thinking(*state, enabled));
}

} // namespace quelvarn::desktop::commands
