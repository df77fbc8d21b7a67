#pragma once
// Running one planned document task: one model call per chosen chunk, progress and streamed answer
// text for the caller, cooperative cancellation, and for a summary of several parts a final call
// that combines them. Runs entirely on the calling thread and blocks it until the task ends; the
// hooks are called on that thread (token progress from inside the generation callback).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <core/error.h>
#include <documents/task_plan.h>
#include <documents/task_prompts.h>
#include <llama/generation_records.h>
#include <llama/runtime.h>

namespace quelvarn::documents {

// One generation: the request, and a callback for its events on the calling thread. The runtime's
// generation is the real one; tests script answers.
using TaskGenerator = std::function<core::Result<llama::GenerationStats>(llama::GenerationRequest request,
                                                                         llama::GenerationEventSink const& on_event)>;

// The model a task runs on: its generations, and its tokenizer's counts (empty: sizes are estimated).
struct TaskModel {
    TaskGenerator generate;
    TokenCounter count_tokens;
};

// The runtime's loaded model; the runtime must outlive it. A run that records its cancel before it
// stops the generation by its request id gives `cancelled`, which each generation asks once it is
// registered, so a cancel between the two is not lost.
TaskModel runtime_task_model(llama::InferenceRuntime& runtime, llama::CancelCheck cancelled = {});
// Counts with the running server; once a count fails (a server without the endpoint) the counter
// answers none without asking again.
TokenCounter runtime_token_counter(llama::InferenceRuntime& runtime);

namespace task_progress {
struct Pass {
    std::size_t index = 0; // 1-based
    std::size_t total = 0;
    bool operator==(Pass const&) const = default;
};
struct Token {
    std::string text;
    bool operator==(Token const&) const = default;
};
} // namespace task_progress

using DocumentTaskProgress = std::variant<task_progress::Pass, task_progress::Token>;

struct DocumentTaskOutcome {
    std::string text; // the answer; when cancelled, what was finished so far
    Coverage coverage;
    std::size_t chunk_count = 0; // the chunks of the plan as it ended (a refused pass splits its chunk)
    std::size_t passes = 0;      // the plan's passes as it ended
    bool fence_was_escaped = false;
    bool looks_like_injection = false;
    bool cancelled = false;
};

// The caller's side of a run. Each hook must be callable while another thread changes the state it
// reads; progress never fails.
struct DocumentTaskHooks {
    std::function<bool()> is_cancelled;                                     // before every pass, after every call
    std::function<void(std::string const& request_id)> set_current_request; // before each generation starts
    std::function<void(DocumentTaskProgress const&)> progress;
};

// What one model call came to: the answer text, or a cancellation.
struct PassAnswer {
    std::string text;
    bool cancelled = false;
};

[[nodiscard]] core::Result<PassAnswer> run_pass(TaskGenerator const& generate, DocumentTaskInput const& input,
                                                std::string system, std::string user, std::string const& request_id,
                                                DocumentTaskHooks const& hooks, bool streaming);

// Runs the passes of `planned` (plan_task_chunks of the same input). A pass the model refuses as too
// long for its context has its chunk split and is sent again, a bounded number of times; the passes
// already done are kept. InvalidInput for a document without chunks or a missing question or
// language; a failed generation unchanged; Runtime "the model produced no text for this document". A
// cancellation is an outcome.
[[nodiscard]] core::Result<DocumentTaskOutcome> execute_document_task(TaskModel const& model,
                                                                      DocumentTaskInput const& input,
                                                                      TaskChunks planned, std::string_view run_id,
                                                                      DocumentTaskHooks const& hooks);

// The summaries held to the room (a weight) a combining call leaves in the context (see the reduce step).
std::vector<std::string> fit_summaries(std::vector<std::string> summaries, std::uint64_t room);

} // namespace quelvarn::documents
