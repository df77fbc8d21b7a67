/*
 * Commands to inspect a GGUF file on disk, import it into the models folder, and cancel an import.
 * Inspect and import are pool bodies. Both check the file with the architecture check of the
 * runtime's program. Inspection receives the machine facts through a callable. Import reports
 * progress as events on the application handle and answers with the installed model's JSON.
 */
#include <desktop/commands/model_commands.h>

#include <hardware/hardware_meter.h>
#include <llama/capabilities.h>
#include <llama/runtime.h>
#include <models/download_jobs.h>
#include <models/gguf_inspection.h>
#include <models/model_import.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

ArgResult<BlockingBody> inspect_gguf_file_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    return [path = std::move(path)](state::AppState& state, state::DesktopApp&) {
        // Passed as a callable, so the hardware snapshot, settings and free-space reads happen
        // when the inspection calls it, not before. A settings load failure comes back as that
        // call's error.
        auto machine = [&state]() -> core::Result<models::MachineFacts> {
            auto hardware = state.runtime->hardware_snapshot();
            // Here settings are read straight from the database, not through state.settings as the
            // other commands do.
            auto const settings = TRY(storage::load_settings(*state.database));
            return models::MachineFacts{std::move(hardware), settings.memory_policy,
                                        hardware::list_volumes(state.paths.models)};
        };
        return answer_from(
            models::inspect_gguf_file(path, llama::architecture_check_of(state.runtime->program()), machine),
            models::gguf_file_report_json);
    };
}

ArgResult<BlockingBody> import_gguf_model_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    return [path = std::move(path)](state::AppState& state, state::DesktopApp& app) {
        auto& events = app.handle();
        auto emit = [&events](models::ImportProgress const& progress) {
            // Each progress step becomes one import event carrying the progress JSON.
            events.emit(models::kImportEvent, models::import_progress_json(progress));
        };
        // The import works against the download registry, and it receives list_volumes itself
        // rather than its result, so free space is measured inside the import.
        return answer_from(models::import_gguf_model(state.downloads->registry(), state.paths.models, path,
                                                     llama::architecture_check_of(state.runtime->program()), emit,
                                                     hardware::list_volumes),
                           models::installed_model_json);
    };
}

ArgResult<CommandAnswer> cancel_import_command(CommandCall& call) {
    auto state = TRY(call.state());
    // Takes no id; the cancel goes to the download registry as a whole.
    return answer_from(models::cancel_import(state->downloads->registry()));
}

} // namespace quelvarn::desktop::commands
