/*
 * Synchronous commands that drive the state's download jobs. They start a catalogue model's
 * download, cancel it, and read or discard what a stopped download left behind. Each reads a
 * modelId, and starting also reads an optional restart flag.
 */
#include <desktop/commands/model_commands.h>

#include <fmt/format.h>

#include <core/text.h>
#include <models/catalog.h>
#include <models/download_jobs.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

ArgResult<CommandAnswer> download_model_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    auto restart = TRY(call.args().optional_flag("restart"));
    auto descriptor = models::find_catalog_entry(model_id);
    // An id with no catalogue entry is answered as not found, and the message quotes only an
    // excerpt of the id. No job is started.
    if (!descriptor)
        return answer_from(core::fail(core::CoreError::not_found(fmt::format("model {}", core::excerpt(model_id)))));
    // The descriptor is moved into the job starter together with the application handle.
    return answer_from(state->downloads->start(call.app().handle(), std::move(*descriptor), restart));
}

ArgResult<CommandAnswer> cancel_download_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    return answer_from(state->downloads->cancel(model_id));
}

ArgResult<CommandAnswer> get_partial_download_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    // When there is no partial download, the answer is JSON null rather than an error.
    return CommandAnswer(core::json_or_null(state->downloads->partial(model_id), models::partial_download_json));
}

ArgResult<CommandAnswer> discard_partial_download_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto model_id = TRY(call.args().text("modelId"));
    return answer_from(state->downloads->discard_partial(model_id));
}

} // namespace quelvarn::desktop::commands
