#pragma once
// Planning a document task: the task kinds and their records, the token budget of one model call,
// the chunker and the choice of the chunks a task reads with its coverage record. Pure functions;
// any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <llama/runtime.h>

namespace quelvarn::documents {

enum class DocumentTask { Summarize, Ask, Translate };

// "summarize", "ask", "translate": the JSON form.
std::string_view document_task_name(DocumentTask task);
// "Summarize", "Ask", "Translate": the form in log fields.
std::string_view document_task_log_name(DocumentTask task);
std::optional<DocumentTask> parse_document_task(std::string_view name);
// The same with InvalidInput naming the three tasks; the JSON form refuses anything but a string.
[[nodiscard]] core::Result<DocumentTask> document_task_from_name(std::string_view name);
[[nodiscard]] core::Result<DocumentTask> document_task_from_json(core::Json const& value);

// The argument record of a task run: {"documentId", "task", "input"}.
struct DocumentTaskRequest {
    std::string document_id;
    DocumentTask task = DocumentTask::Summarize;
    std::string input; // empty when absent

    bool operator==(DocumentTaskRequest const&) const = default;
};

// Unknown keys are ignored; a missing id or task, a value of another type (a null input too) is
// InvalidInput. The text form also refuses a key given twice.
[[nodiscard]] core::Result<DocumentTaskRequest> document_task_request_from_json(core::Json const& value);
[[nodiscard]] core::Result<DocumentTaskRequest> parse_document_task_request(std::string_view text);

// What planning and running a task work on.
struct DocumentTaskInput {
    std::string name;     // the document's display name
    std::string text;     // the document's whole text
    std::string input;    // the question or target language as typed
    std::string language; // exactly "de" answers in German; anything else in English
    std::string model_id; // empty when only planning
    std::uint32_t context_length = 0;
    DocumentTask task = DocumentTask::Summarize;
};

inline constexpr std::uint32_t PROMPT_RESERVE_TOKENS = 96;
inline constexpr std::uint32_t MAX_ANSWER_TOKENS = 768;
inline constexpr std::uint64_t MIN_CHUNK_WEIGHT = 400;
inline constexpr std::size_t MAX_TASK_PASSES = 8;

struct TaskBudget {
    std::uint32_t content_tokens = 0;
    std::uint32_t answer_tokens = 0;
    bool operator==(TaskBudget const&) const = default;
};

struct DocumentChunk {
    std::string text;
    std::size_t number = 0; // 1-based among the kept chunks
    std::uint32_t tokens = 0;
    bool operator==(DocumentChunk const&) const = default;
};

namespace coverage {
struct Complete {
    std::size_t chunks = 0; // 0 or 1
    bool operator==(Complete const&) const = default;
};
struct MultiPass {
    std::size_t chunks = 0; // 2 to 8
    bool operator==(MultiPass const&) const = default;
};
struct Partial {
    std::size_t chunks_used = 0;
    std::size_t chunks_total = 0;
    float fraction = 0; // of the characters of all chunks
    bool operator==(Partial const&) const = default;
};
} // namespace coverage

using Coverage = std::variant<coverage::Complete, coverage::MultiPass, coverage::Partial>;

// {"coverage":"partial","chunks_used":8,"chunks_total":9,"fraction":0.8} with the fraction in its
// shortest 32-bit form.
core::OrderedJson coverage_json(Coverage const& coverage);
// "documents.coverage.complete", ".multi_pass" or ".partial".
std::string_view coverage_key(Coverage const& coverage);

struct PassPlan {
    std::vector<std::size_t> positions; // zero-based chunk positions, ascending
    Coverage coverage;
};

struct DocumentTaskPlan {
    std::string document_id;
    DocumentTask task = DocumentTask::Summarize;
    std::uint32_t context_length = 0;
    std::uint32_t estimated_tokens = 0;
    std::size_t chunk_count = 0;
    std::size_t passes = 0;
    Coverage coverage;
    bool document_truncated = false;
};

// The nine keys in field order, the coverage key after the coverage.
core::OrderedJson document_task_plan_json(DocumentTaskPlan const& plan);

// The budget of one pass, measured on the real pass prompt with the longest part note.
TaskBudget task_budget(DocumentTaskInput const& input);
// `size` is a weight (4 per token); chunks weigh at most max(size, MIN_CHUNK_WEIGHT).
std::vector<DocumentChunk> split_into_chunks(std::string_view text, std::uint64_t size);
PassPlan plan_passes(DocumentTask task, std::vector<DocumentChunk> const& chunks);

// The tokens the loaded model makes of a text, counted by its own tokenizer; none when it cannot
// tell, and then sizes stay estimates. Called on the thread that plans or runs the task.
using TokenCounter = std::function<std::optional<std::uint32_t>(std::string_view text)>;

// The chunks of a task and the passes over them: planned once, before the first pass, and changed
// only when the model refuses a pass as too long for its context.
struct TaskChunks {
    std::vector<DocumentChunk> chunks;
    PassPlan plan;
};

// The text cut into chunks of the task budget's content (4 weight per token), and plan_passes of them.
// With a counter, the chunks that will be sent are measured against the room the measured prompt
// leaves; a chunk that does not fit is cut at the density it measured and its pieces are measured in
// its place (a bounded number of cuts), so that a dense passage (CJK, digits, code) fits while the
// chunks around it keep their size. Asks the counter twice for the prompt and once per chunk measured.
TaskChunks plan_task_chunks(DocumentTaskInput const& input, TokenCounter const& count_tokens = {});
// Splits the chunk that plan position `position` sends into smaller chunks and plans again; the
// positions before it keep their chunks. False when the chunk cannot be made smaller.
bool split_planned_chunk(DocumentTask task, TaskChunks& planned, std::size_t position);
// The ready model's context length, or Runtime "no model is loaded, so Quelvarn cannot work on a
// document yet".
[[nodiscard]] core::Result<std::uint32_t> require_context_length(llama::RuntimeStatus const& status);

} // namespace quelvarn::documents
