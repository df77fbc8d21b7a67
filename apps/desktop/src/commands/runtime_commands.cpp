#include <desktop/commands/runtime_commands.h>

#include <mutex>

#include <llama/model_loading.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

// A settings lock left by a holder that ended abnormally is used all the same: std::mutex has no
// broken state, so taking it is enough.
core::Status remember_selected_model(state::AppState& state, std::string const& model_id) {
    std::lock_guard settings_lock(state.settings_lock);
    auto settings = TRY(storage::load_settings(*state.database));
    if (llama::busy_model_id(llama::runtime_status(*state.runtime)) == model_id)
        settings.selected_model_id = model_id;
    return storage::store_settings(*state.database, settings);
}

} // namespace

core::Result<llama::LoadedModel> start_requested_model(state::AppState& state, std::string const& model_id,
                                                       bool accept_risk) {
    auto loaded = TRY(llama::start_model(*state.runtime, model_id, accept_risk));
    TRY_VOID(remember_selected_model(state, model_id));
    return loaded;
}

core::Result<llama::RuntimeStatus> stop_current_model(state::AppState& state) {
    TRY(llama::release_model(*state.runtime));
    return llama::runtime_status(*state.runtime);
}

ArgResult<BlockingBody> start_runtime_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    auto accept_risk = TRY(args.optional_flag("acceptRisk"));
    return [model_id = std::move(model_id), accept_risk](state::AppState& state, state::DesktopApp&) {
        return answer_from(start_requested_model(state, model_id, accept_risk), llama::loaded_model_json);
    };
}

ArgResult<BlockingBody> stop_runtime_command(ArgReader const&) {
    return [](state::AppState& state, state::DesktopApp&) {
        return answer_from(stop_current_model(state), llama::runtime_status_json);
    };
}

ArgResult<CommandAnswer> get_runtime_status_command(CommandCall& call) {
    auto state = TRY(call.state());
    return CommandAnswer(llama::runtime_status_json(llama::runtime_status(*state->runtime)));
}

} // namespace quelvarn::desktop::commands
