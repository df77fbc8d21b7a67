/*
 * Commands over the model library. Listing model cards and installed files and selecting the
 * active model answer synchronously; verifying and deleting a model run on the pool. Model cards
 * combine the runtime, the model store, the saved memory policy and the free disk space of the
 * models folder.
 */
#include <desktop/commands/model_commands.h>

#include <hardware/hardware_meter.h>
#include <llama/model_cards.h>
#include <llama/model_selection.h>
#include <llama/runtime.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

// Settings are loaded on each call, and a load failure is returned before any card is built.
core::Result<std::vector<llama::ModelCard>> model_cards(state::AppState& state) {
    auto const settings = TRY(state.settings->load());
    return llama::list_model_cards(*state.runtime, *state.model_store, settings.memory_policy,
                                   hardware::list_volumes(state.paths.models));
}

// Keeps the input order, and an empty vector gives an empty array.
template <typename T, typename Write> core::OrderedJson json_list(std::vector<T> const& items, Write&& write) {
    auto list = core::OrderedJson::array();
    for (auto const& item : items)
        list.push_back(write(item));
    return list;
}

} // namespace

ArgResult<CommandAnswer> list_models_command(CommandCall& call) {
    auto state = TRY(call.state());
    return answer_from(model_cards(*state), [](auto const& cards) { return json_list(cards, llama::model_card_json); });
}

ArgResult<CommandAnswer> list_installed_models_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Installed models come from the model store alone, with no settings or hardware involved.
    return answer_from(state->model_store->installed_models(),
                       [](auto const& installed) { return json_list(installed, models::installed_model_json); });
}

ArgResult<BlockingBody> verify_model_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    return [model_id = std::move(model_id)](state::AppState& state, state::DesktopApp&) {
        // Runs on the pool, reads only the models folder for this id, and answers with the
        // verification JSON.
        return answer_from(models::verify_installed_model(state.paths.models, model_id), models::verification_json);
    };
}

ArgResult<BlockingBody> delete_model_command(ArgReader const& args) {
    auto model_id = TRY(args.text("modelId"));
    return [model_id = std::move(model_id)](state::AppState& state, state::DesktopApp&) {
        // The runtime and settings are passed along with the folder; a successful delete answers
        // without payload.
        return answer_from(llama::delete_selected_model(*state.runtime, *state.settings, state.paths.models, model_id));
    };
}

ArgResult<CommandAnswer> select_model_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    // Synchronous; it receives the settings and the models folder together with the chosen id.
    return answer_from(llama::choose_installed_model(*state->settings, state->paths.models, model_id));
}

} // namespace quelvarn::desktop::commands
