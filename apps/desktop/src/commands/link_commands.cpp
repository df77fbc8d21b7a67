/*
 * Commands for a model named by a hub link, both run on the pool. One inspects the link and
 * reports the file and its problems. The other inspects again and starts a download job for the
 * file. Inspection uses the runtime's architecture check and a callable that gathers machine
 * facts: the hardware snapshot, the saved memory policy, and the free disk space of the models
 * folder.
 */
#include <desktop/commands/link_commands.h>

#include <hardware/hardware_meter.h>
#include <llama/capabilities.h>
#include <llama/runtime.h>
#include <models/download_jobs.h>
#include <storage/settings.h>

#include <desktop/commands/model_commands.h>
#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

// A settings load failure returns that error, and no facts are built.
core::Result<models::MachineFacts> model_machine_facts(state::AppState& state) {
    auto const settings = TRY(state.settings->load());
    models::MachineFacts facts;
    facts.hardware = state.runtime->hardware_snapshot();
    facts.memory_policy = settings.memory_policy;
    facts.free_disk_bytes = hardware::list_volumes(state.paths.models);
    return facts;
}

// The facts callable captures the state by reference. It is only valid while inspect_hub_link
// runs, which happens inside the body's call.
core::Result<models::LinkInspection> inspect_link(state::AppState& state, std::string_view url) {
    return models::inspect_hub_link(models::hub_client_options(), url,
                                    llama::architecture_check_of(state.runtime->program()),
                                    [&state] { return model_machine_facts(state); });
}

ArgResult<BlockingBody> inspect_model_link_command(ArgReader const& args) {
    auto url = TRY(args.text("url"));
    return [url = std::move(url)](state::AppState& state, state::DesktopApp&) {
        return answer_from(inspect_link(state, url), models::link_inspection_json);
    };
}

namespace {

// The link's model started as a download job; its id. A file with problems is refused with the first
// one's import key before anything is written.
core::Result<std::string> download_link(state::AppState& state, state::DesktopApp& app, std::string_view url) {
    auto const inspection = TRY(inspect_link(state, url));
    // Only the first problem is reported, even when the inspection found several.
    if (!inspection.problems.empty())
        return core::fail(
            core::CoreError::unsupported(std::string(models::import_problem_key(inspection.problems[0]))));
    auto descriptor = models::descriptor_from_link(inspection.file);
    // The id is copied before the descriptor is moved into the job starter, so it can still be
    // returned afterwards.
    auto id = descriptor.id;
    // Its Stop leaves nothing behind: no view offers to resume a link's partial download.
    TRY_VOID(state.downloads->start(app.handle(), std::move(descriptor), false, models::CancelledPartial::Remove));
    // On success the answer is the new job's id, which matches the id used in download events.
    return id;
}

} // namespace

ArgResult<BlockingBody> download_model_link_command(ArgReader const& args) {
    auto url = TRY(args.text("url"));
    return [url = std::move(url)](state::AppState& state, state::DesktopApp& app) {
        // The answer is the bare id string rather than an object.
        return answer_from(download_link(state, app, url), [](std::string const& id) { return core::OrderedJson(id); });
    };
}

} // namespace quelvarn::desktop::commands
