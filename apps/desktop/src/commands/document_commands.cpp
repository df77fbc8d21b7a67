/*
 * Document commands: opening, listing and closing documents, and planning or running a document
 * task. All of these except cancel are pool commands. Their argument readers capture what they
 * read into a BlockingBody, and the dispatcher runs that body on a worker thread with the
 * registered AppState. Cancelling a run answers synchronously on the main thread. Every task
 * command builds the same DocumentTaskServices bundle from the state, with the application handle
 * as its event sink.
 */
#include <desktop/commands/document_commands.h>

#include <documents/library.h>
#include <documents/task_runs.h>
#include <support/support_text.h>

#include <desktop/state/app_state.h>
#include <desktop/state/desktop_app.h>

namespace quelvarn::desktop::commands {

namespace {

// Bundles the state's runtime, document library, document runs and settings with the support-text
// cleaner and a pointer to the given sink; the last member stays default-built. The sink is held
// by address, so it must outlive any use of the bundle.
documents::DocumentTaskServices task_services(state::AppState& state, core::EventSink& events) {
    return {
        state.runtime, state.documents, state.document_runs, state.settings, &events, support::clean_support_text, {}};
}

} // namespace

ArgResult<BlockingBody> open_document_command(ArgReader const& args) {
    auto path = TRY(args.text("path"));
    // The path is moved into the body, because the body runs after argument reading has returned.
    return BlockingBody([path = std::move(path)](state::AppState& state, state::DesktopApp&) {
        return answer_from(documents::open_document(*state.documents, path), documents::document_record_json);
    });
}

ArgResult<BlockingBody> list_documents_command(ArgReader const&) {
    return BlockingBody([](state::AppState& state, state::DesktopApp&) {
        return answer_from(documents::list_documents(*state.documents), [](auto const& records) {
            auto list = core::OrderedJson::array();
            for (auto const& record : records)
                list.push_back(documents::document_record_json(record));
            return list;
        });
    });
}

ArgResult<BlockingBody> close_document_command(ArgReader const& args) {
    auto id = TRY(args.text("id"));
    return BlockingBody([id = std::move(id)](state::AppState& state, state::DesktopApp&) {
        return answer_from(documents::close_document(*state.documents, id));
    });
}

ArgResult<BlockingBody> plan_document_task_command(ArgReader const& args) {
    auto document_id = TRY(args.text("documentId"));
    // The task is parsed from JSON while arguments are read, so a malformed task fails the command
    // before any document work begins.
    auto task = TRY(args.record<documents::DocumentTask>("task", documents::document_task_from_json));
    return BlockingBody([document_id = std::move(document_id), task](state::AppState& state, state::DesktopApp& app) {
        return answer_from(documents::plan_document_task(task_services(state, app.handle()), document_id, task),
                           documents::document_task_plan_json);
    });
}

ArgResult<BlockingBody> run_document_task_command(ArgReader const& args) {
    auto request =
        TRY(args.record<documents::DocumentTaskRequest>("request", documents::document_task_request_from_json));
    // The whole request is parsed up front and moved into the body, which runs it later on the
    // pool thread.
    return BlockingBody([request = std::move(request)](state::AppState& state, state::DesktopApp& app) {
        return answer_from(documents::run_document_task(task_services(state, app.handle()), request),
                           documents::document_run_start_json);
    });
}

// Runs on the main thread rather than the pool. It builds the same service bundle as the start
// commands, so it sees the same document runs.
ArgResult<CommandAnswer> cancel_document_task_command(CommandCall& call) {
    auto state = TRY(call.state());
    auto run_id = TRY(call.args().text("runId"));
    return answer_from(documents::cancel_document_task(task_services(*state, call.app().handle()), run_id));
}

} // namespace quelvarn::desktop::commands
