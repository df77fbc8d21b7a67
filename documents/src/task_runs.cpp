/*
 * Starts, tracks and cancels document task runs on background threads. run_document_task loads the
 * model if needed, copies the document under the library lock, plans its chunks and registers a
 * run id in DocumentRunTable. It then hands everything to a RunThread, whose run executes the task
 * and emits started, pass and token events followed by one of failed, cancelled or finished. The
 * table is shared by command callers and run threads: each entry holds a cancelled flag and the id
 * of the run's current model request, so cancel_document_task and cancel_document_runs can flag a
 * run and stop the generation in flight. stop_accepting refuses new threads, and join waits for
 * those already started.
 */
#include <documents/task_runs.h>

#include <fmt/format.h>

#include <core/ids.h>
#include <core/log.h>
#include <core/text.h>
#include <core/thread.h>
#include <hardware/hardware_meter.h>
#include <storage/settings.h>

#include "log_targets.h"

namespace quelvarn::documents {

namespace {

// What a task needs of the document, copied under the library's lock.
struct DocumentCopy {
    std::string name;
    std::string text;
    std::uint32_t estimated_tokens = 0;
    bool truncated = false;
};

// The library lock lives only inside this call, so planning and the run work on the copy without
// holding it. A lookup failure from find_open_document is returned as it is.
core::Result<DocumentCopy> copy_document(DocumentLibrary& library, std::string_view id) {
    auto documents = TRY(library.lock());
    auto const* document = TRY(find_open_document(*documents, id));
    return DocumentCopy{document->record.name, document->text, document->record.estimated_tokens,
                        document->record.state == DocumentState::Truncated};
}

DocumentTaskPlan task_plan(std::string_view document_id, DocumentTaskInput const& input, DocumentCopy const& document,
                           TaskChunks const& planned) {
    // chunk_count counts every planned chunk, while passes counts only the positions to run, which
    // can be fewer.
    return {std::string(document_id), input.task,
            input.context_length,     document.estimated_tokens,
            planned.chunks.size(),    planned.plan.positions.size(),
            planned.plan.coverage,    document.truncated};
}

// A dormant model (unloaded while idle) or one still loading is brought up; with none selected the
// check of the ready model that follows reports it.
core::Status bring_model_up(llama::InferenceRuntime& runtime) {
    runtime.store_hardware_snapshot(hardware::measure_hardware());
    auto const status = runtime.runtime_status();
    // Only Dormant and Loading trigger a load. A Ready model passes, and any other state is left
    // for require_context_length to reject.
    if (std::holds_alternative<llama::runtime_state::Dormant>(status) ||
        std::holds_alternative<llama::runtime_state::Loading>(status))
        TRY(runtime.ensure_model_loaded());
    return {};
}

core::OrderedJson event_of(std::string_view kind, std::string_view run_id) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["kind"] = kind;
    payload["run_id"] = run_id;
    return payload;
}

struct RunThread {
    std::shared_ptr<llama::InferenceRuntime> runtime;
    std::shared_ptr<DocumentRunTable> runs;
    core::EventSink* events;
    std::function<std::string(std::string_view)> clean_detail;
    std::function<void(std::string const&)> on_request_recorded;
    std::string run_id;
    std::string document_id;
    DocumentTaskInput input;
    TaskChunks planned; // by the command, once: the thread only hands it to the execution
    TokenCounter count_tokens;

    // Only std::exception is caught, and a dropped event is not retried.
    void emit(core::OrderedJson payload) const {
        try {
            events->emit(kDocumentTaskEvent, std::move(payload));
        } catch (std::exception const&) {
            // The page missing one event must not end the run.
        }
    }

    void progress(DocumentTaskProgress const& progress) const {
        // Every update that is not a Pass is read as a Token.
        if (auto const* pass = std::get_if<task_progress::Pass>(&progress)) {
            auto payload = event_of("pass", run_id);
            payload["index"] = pass->index;
            payload["total"] = pass->total;
            emit(std::move(payload));
        } else {
            auto payload = event_of("token", run_id);
            payload["text"] = std::get<task_progress::Token>(progress).text;
            emit(std::move(payload));
        }
    }

    void log_failure(core::CoreError const& error, std::string_view code, std::size_t chunks,
                     std::size_t passes) const {
        // Without a clean_detail hook, the raw error display is logged.
        auto const detail = clean_detail ? clean_detail(error.display()) : error.display();
        core::log_error(kDocumentsLog, "a document task failed",
                        {{"run_id", run_id},
                         {"task", document_task_log_name(input.task)},
                         {"code", code},
                         {"context_length", input.context_length},
                         {"document_chars", core::scalar_count(input.text)},
                         {"chunks", chunks},
                         {"passes", passes},
                         {"detail", detail}});
    }

    void run() {
        // The counts are taken before planned is moved into the execution, so the failure log can
        // still report them.
        auto const chunks = planned.chunks.size();
        auto const passes = planned.plan.positions.size();
        auto started = event_of("started", run_id);
        started["document_id"] = document_id;
        started["passes"] = passes;
        emit(std::move(started));

        DocumentTaskHooks hooks;
        // A run whose entry has been removed reads as cancelled, as does one flagged by cancel or
        // stop_accepting.
        hooks.is_cancelled = [this] { return runs->is_cancelled(run_id); };
        // Storing the request id lets cancel and stop_accepting reach the generation in flight;
        // the optional callback is told of it too.
        hooks.set_current_request = [this](std::string const& request_id) {
            runs->set_current_request(run_id, request_id);
            if (on_request_recorded)
                on_request_recorded(request_id);
        };
        hooks.progress = [this](DocumentTaskProgress const& update) { progress(update); };
        auto model = runtime_task_model(*runtime, hooks.is_cancelled);
        // The counter and the planned chunks are moved out, so run can execute only once.
        model.count_tokens = std::move(count_tokens);
        auto outcome = execute_document_task(model, input, std::move(planned), run_id, hooks);
        // The entry is removed before the final event is emitted, so a cancel that arrives after
        // that event gets not_found.
        runs->remove(run_id);

        // Exactly one of failed, cancelled or finished is emitted.
        if (!outcome) {
            auto const failure = core::command_error_from(outcome.error());
            log_failure(outcome.error(), failure.code, chunks, passes);
            auto failed = event_of("failed", run_id);
            failed["code"] = failure.code;
            failed["message"] = failure.message;
            emit(std::move(failed));
        } else if (outcome->cancelled) {
            auto cancelled = event_of("cancelled", run_id);
            // A cancelled run still reports whatever text it produced.
            cancelled["text"] = outcome->text;
            emit(std::move(cancelled));
        } else {
            auto finished = event_of("finished", run_id);
            finished["document_id"] = document_id;
            finished["text"] = outcome->text;
            finished["coverage"] = coverage_json(outcome->coverage);
            finished["coverage_key"] = coverage_key(outcome->coverage);
            finished["fence_was_escaped"] = outcome->fence_was_escaped;
            finished["looks_like_injection"] = outcome->looks_like_injection;
            emit(std::move(finished));
        }
    }
};

} // namespace

void DocumentRunTable::register_run(std::string const& run_id) {
    // A fresh DocumentRun replaces any entry with the same id; if the lock fails, nothing is
    // registered.
    if (auto runs = m_runs.lock())
        (**runs)[run_id] = DocumentRun{};
}

void DocumentRunTable::remove(std::string_view run_id) {
    if (auto runs = m_runs.lock())
        if (auto const found = (*runs)->find(run_id); found != (*runs)->end())
            (*runs)->erase(found);
}

bool DocumentRunTable::is_cancelled(std::string_view run_id) {
    auto runs = m_runs.lock();
    // A failed lock reads as not cancelled, while an unknown id reads as cancelled.
    if (!runs)
        return false;
    auto const found = (*runs)->find(run_id);
    return found == (*runs)->end() || found->second.cancelled;
}

void DocumentRunTable::set_current_request(std::string_view run_id, std::string const& request_id) {
    if (auto runs = m_runs.lock())
        if (auto const found = (*runs)->find(run_id); found != (*runs)->end())
            found->second.current_request = request_id;
}

core::Result<std::optional<std::string>> DocumentRunTable::cancel(std::string_view run_id) {
    auto runs = m_runs.lock();
    if (!runs)
        return core::fail(core::CoreError::runtime("the document run table is poisoned"));
    auto const found = (*runs)->find(run_id);
    if (found == (*runs)->end())
        return core::fail(core::CoreError::not_found(fmt::format("document run {}", core::excerpt(run_id))));
    found->second.cancelled = true;
    // The request id is empty until the run's first request has been recorded.
    return found->second.current_request;
}

bool DocumentRunTable::contains(std::string_view run_id) {
    auto runs = m_runs.lock();
    return runs && (*runs)->contains(run_id);
}

core::Status DocumentRunTable::start_thread(std::function<void()> body) {
    // The same mutex guards m_stopped in stop_accepting, so no thread starts once it has been set.
    std::lock_guard lock(m_starting);
    if (m_stopped)
        return core::fail(core::CoreError::runtime("the application is closing"));
    return m_threads.start(std::string(kDocumentThreadName), std::move(body));
}

// Refuses new threads, flags every registered run and returns their in-flight request ids for the
// caller to cancel.
std::vector<std::string> DocumentRunTable::stop_accepting() {
    {
        std::lock_guard lock(m_starting);
        m_stopped = true;
    }
    std::vector<std::string> requests;
    // The runs of a poisoned table cannot be marked; they end when the model goes.
    if (auto runs = m_runs.lock())
        for (auto& [id, run] : **runs) {
            run.cancelled = true;
            if (run.current_request)
                requests.push_back(*run.current_request);
        }
    return requests;
}

void DocumentRunTable::join() {
    m_threads.join_all();
}

core::Result<DocumentTaskPlan> plan_document_task(DocumentTaskServices const& services, std::string_view document_id,
                                                  DocumentTask task) {
    // Needs a model that is already Ready, since nothing here loads one. It plans with English as
    // the answer language and no input.
    auto const context_length = TRY(require_context_length(services.runtime->runtime_status()));
    auto document = TRY(copy_document(*services.library, document_id));
    DocumentTaskInput input;
    input.name = document.name;
    input.text = std::move(document.text);
    input.language = "en";
    input.context_length = context_length;
    input.task = task;
    auto const planned = plan_task_chunks(input, runtime_token_counter(*services.runtime));
    return task_plan(document_id, input, document, planned);
}

core::OrderedJson document_run_start_json(DocumentRunStart const& start) {
    core::OrderedJson json = core::OrderedJson::object();
    json["run_id"] = start.run_id;
    json["plan"] = document_task_plan_json(start.plan);
    return json;
}

core::Result<DocumentRunStart> run_document_task(DocumentTaskServices const& services,
                                                 DocumentTaskRequest const& request) {
    auto& runtime = *services.runtime;
    TRY_VOID(bring_model_up(runtime));
    auto const status = runtime.runtime_status();
    auto const context_length = TRY(require_context_length(status));
    // Summarize ignores input, while Ask and Translate need text that is not blank.
    auto const blank = core::trim_white_space(request.input).empty();
    if (request.task == DocumentTask::Ask && blank)
        return core::fail(core::CoreError::invalid_input("type a question about the document first"));
    if (request.task == DocumentTask::Translate && blank)
        return core::fail(core::CoreError::invalid_input("choose a language to translate into first"));
    auto document = TRY(copy_document(*services.library, request.document_id));
    // The answer language lengthens the prompt a little, so the plan answered is made for it: the run
    // sends exactly the passes the page is told of.
    auto const settings = TRY(services.settings->load());

    DocumentTaskInput input;
    input.name = document.name;
    input.text = std::move(document.text);
    input.input = request.input;
    input.language = storage::language_text(settings.language);
    // require_context_length succeeded on this same status, so the status holds Ready and std::get
    // cannot throw.
    input.model_id = std::get<llama::runtime_state::Ready>(status).model.model_id;
    input.context_length = context_length;
    input.task = request.task;
    auto count_tokens = runtime_token_counter(runtime);
    auto planned = plan_task_chunks(input, count_tokens);
    // Checked before a run id is made, so an empty document leaves nothing in the table.
    if (planned.chunks.empty())
        return core::fail(core::CoreError::invalid_input(fmt::format("{} holds no text to work with", input.name)));
    auto plan = task_plan(request.document_id, input, document, planned);

    auto run_id = fmt::format("run-{}", core::new_request_id());
    // Registered before the thread starts, so the thread's first cancellation check finds the
    // entry.
    services.runs->register_run(run_id);
    auto thread = std::make_shared<RunThread>(
        RunThread{services.runtime, services.runs, services.events, services.clean_detail, services.on_request_recorded,
                  run_id, request.document_id, std::move(input), std::move(planned), std::move(count_tokens)});
    // The closure shares ownership of the RunThread, keeping its state alive for the whole run.
    auto started = services.runs->start_thread([thread] { thread->run(); });
    if (!started) {
        // Its id is never answered, so nothing else could remove the entry.
        services.runs->remove(run_id);
        return core::fail(
            core::CoreError::runtime(fmt::format("cannot start the document task: {}", started.error().text)));
    }
    return DocumentRunStart{std::move(run_id), std::move(plan)};
}

// Fails with not_found for an unknown run or one that has already been removed.
core::Status cancel_document_task(DocumentTaskServices const& services, std::string_view run_id) {
    auto const request_id = TRY(services.runs->cancel(run_id));
    // The generation may have ended meanwhile; the flag stops the run before its next pass anyway.
    if (request_id)
        (void)services.runtime->cancel_request(*request_id);
    return {};
}

// Flags every run, refuses new ones and asks the runtime to stop each request in flight, ignoring
// what cancel_request returns.
void cancel_document_runs(DocumentRunTable& runs, llama::InferenceRuntime& runtime) {
    // A generation registered after this look sees its run's flag before it streams.
    for (auto const& request_id : runs.stop_accepting())
        (void)runtime.cancel_request(request_id);
}

} // namespace quelvarn::documents
