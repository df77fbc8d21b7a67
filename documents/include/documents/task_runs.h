#pragma once
// Document tasks in the window: planning a task on an open document, background runs on their own
// `quelvarn-document` thread with `documents://task` events, and cancelling a run. The run table is
// shared by the commands and every run thread; its lock is held for one short step at a time, never
// across a runtime call or an event, and the library's lock is always released before it is taken.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <core/event_sink.h>
#include <core/json.h>
#include <core/poisonable_mutex.h>
#include <core/thread.h>
#include <documents/library.h>
#include <documents/task_execution.h>
#include <documents/task_plan.h>
#include <llama/runtime.h>
#include <storage/settings_store.h>

namespace quelvarn::documents {

inline constexpr std::string_view kDocumentTaskEvent = "documents://task";
inline constexpr std::string_view kDocumentThreadName = "quelvarn-document";

struct DocumentRun {
    std::optional<std::string> current_request; // the request id of the model call started last
    bool cancelled = false;
};

// Run id → run, behind its own lock, and the run threads, which the table keeps until they are waited
// for. Any thread.
class DocumentRunTable {
public:
    // Adds (or replaces) a run that is not cancelled; nothing when the lock is poisoned.
    void register_run(std::string const& run_id);
    // Skipped when the lock is poisoned.
    void remove(std::string_view run_id);
    // False on a poisoned lock, true once the run is gone.
    bool is_cancelled(std::string_view run_id);
    void set_current_request(std::string_view run_id, std::string const& request_id);
    // Raises the flag and answers the current request id; Runtime "the document run table is
    // poisoned", NotFound "document run {id}".
    [[nodiscard]] core::Result<std::optional<std::string>> cancel(std::string_view run_id);
    bool contains(std::string_view run_id);

    // Starts a run's thread; Runtime "the application is closing" once stop_accepting has been called.
    [[nodiscard]] core::Status start_thread(std::function<void()> body);
    // Refuses later threads, marks every run cancelled and answers the request ids they wait on.
    std::vector<std::string> stop_accepting();
    // Waits for every run thread started so far.
    void join();

private:
    core::PoisonableMutex<std::map<std::string, DocumentRun, std::less<>>> m_runs;
    std::mutex m_starting; // orders start_thread against stop_accepting
    bool m_stopped = false;
    core::ThreadGroup m_threads;
};

// What the task commands reach. `events` must outlive every run thread (the application handle does).
struct DocumentTaskServices {
    std::shared_ptr<llama::InferenceRuntime> runtime;
    std::shared_ptr<DocumentLibrary> library;
    std::shared_ptr<DocumentRunTable> runs;
    storage::SharedSettingsStore settings;
    core::EventSink* events = nullptr;
    // Makes a failure's text fit for the log.
    std::function<std::string(std::string_view)> clean_detail;
    // Called on a run's thread once a pass's request id is in the table and before its generation is
    // registered with the runtime; tests hold a run there. Empty in the program.
    std::function<void(std::string const& request_id)> on_request_recorded;
};

// Never loads a model: Runtime "no model is loaded, so Quelvarn cannot work on a document yet" unless
// one is ready. Plans for an English answer to an empty question.
[[nodiscard]] core::Result<DocumentTaskPlan> plan_document_task(DocumentTaskServices const& services,
                                                                std::string_view document_id, DocumentTask task);

struct DocumentRunStart {
    std::string run_id;
    DocumentTaskPlan plan;
};
// {"run_id", "plan"}
core::OrderedJson document_run_start_json(DocumentRunStart const& start);

// Checks the request (loading a selected model first when none runs), plans, registers the run and
// starts its thread; answers at once. The run's events may reach the page before this answer.
[[nodiscard]] core::Result<DocumentRunStart> run_document_task(DocumentTaskServices const& services,
                                                               DocumentTaskRequest const& request);

// Raises the run's flag and then, outside the table's lock, cancels its running generation.
[[nodiscard]] core::Status cancel_document_task(DocumentTaskServices const& services, std::string_view run_id);

// At exit, before the model is released: cancels every run and its running generation and refuses later
// runs, so each ends cancelled. The owner then waits for the run threads (DocumentRunTable::join), so
// that none outlives the runtime or the events handle it uses.
void cancel_document_runs(DocumentRunTable& runs, llama::InferenceRuntime& runtime);

} // namespace quelvarn::documents
