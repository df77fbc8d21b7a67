/*
 * Names the document tasks, splits a model's context window between document content and the
 * answer, and chooses which chunks a task's passes read. task_budget measures the fixed prompt
 * cost through pass_overhead, which builds a pass prompt with no content, and divides the room
 * that is left. plan_passes then works on chunks already cut to that budget and returns the
 * positions to run along with a coverage variant. require_context_length supplies the window size
 * from the runtime status and fails unless a model is ready.
 */
#include <documents/task_plan.h>

#include <algorithm>
#include <array>

#include <core/numbers.h>
#include <core/text.h>
#include <documents/document_text.h>
#include <documents/task_prompts.h>

namespace quelvarn::documents {

namespace {

struct TaskNames {
    DocumentTask task;
    std::string_view json;
    std::string_view log;
};

// In the enumeration's order.
constexpr std::array<TaskNames, 3> kTaskNames = {{
    {DocumentTask::Summarize, "summarize", "Summarize"},
    {DocumentTask::Ask, "ask", "Ask"},
    {DocumentTask::Translate, "translate", "Translate"},
}};

// The part of a pass prompt that is not document content, in tokens, with the reserve.
std::uint32_t pass_overhead(DocumentTaskInput const& input) {
    // Empty content leaves only the name, instruction and wrappers. The part note is numbered with
    // the largest pass count so that its width is counted too.
    auto const prompt = build_pass_prompt(input.task, input.name, {}, input.input, input.language,
                                          PassPart{MAX_TASK_PASSES, MAX_TASK_PASSES});
    // Saturating sums keep a very long name or input from wrapping, and the total is capped to 32
    // bits.
    return core::saturating_u32(core::saturating_add(
        core::saturating_add(estimate_tokens(prompt.system), estimate_tokens(prompt.user)), PROMPT_RESERVE_TOKENS));
}

// Share of Unicode scalars held by the first `used` chunks: chunks of 300, 500 and 200 with used 2
// give 800 / 1000 = 0.8, and chunks with no characters at all give 0.
float character_fraction(std::vector<DocumentChunk> const& chunks, std::size_t used) {
    std::uint64_t used_characters = 0;
    std::uint64_t all_characters = 0;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        auto const characters = core::scalar_count(chunks[index].text);
        all_characters += characters;
        if (index < used)
            used_characters += characters;
    }
    if (all_characters == 0)
        return 0.0F;
    return std::min(static_cast<float>(used_characters) / static_cast<float>(all_characters), 1.0F);
}

} // namespace

std::string_view document_task_name(DocumentTask task) {
    return kTaskNames[static_cast<std::size_t>(task)].json;
}

std::string_view document_task_log_name(DocumentTask task) {
    return kTaskNames[static_cast<std::size_t>(task)].log;
}

std::optional<DocumentTask> parse_document_task(std::string_view name) {
    for (auto const& row : kTaskNames)
        if (row.json == name)
            return row.task;
    return std::nullopt;
}

TaskBudget task_budget(DocumentTaskInput const& input) {
    auto const overhead = pass_overhead(input);
    // When the overhead fills the window, room is 0 and both budgets come out as 0.
    auto const room = input.context_length > overhead ? input.context_length - overhead : 0;
    TaskBudget budget;
    if (input.task == DocumentTask::Translate) {
        // Translation gives two fifths of the room to content and the rest to the answer, computed
        // in 64 bits so that 2 * room cannot wrap: a room of 5000 gives 2000 content and 3000
        // answer tokens.
        budget.content_tokens = static_cast<std::uint32_t>(std::uint64_t{2} * room / 5);
        budget.answer_tokens = room - budget.content_tokens;
    } else {
        // Other tasks give the answer half the room, capped at MAX_ANSWER_TOKENS, and the content
        // whatever remains.
        budget.answer_tokens = std::min(room / 2, MAX_ANSWER_TOKENS);
        budget.content_tokens = room - budget.answer_tokens;
    }
    return budget;
}

PassPlan plan_passes(DocumentTask task, std::vector<DocumentChunk> const& chunks) {
    auto const count = chunks.size();
    PassPlan plan;
    // No chunks give no positions and Complete{0}; a single chunk gives position 0 and
    // Complete{1}.
    if (count <= 1) {
        if (count == 1)
            plan.positions.push_back(0);
        plan.coverage = coverage::Complete{count};
        return plan;
    }
    // Ask reads only the first chunk, which is reported as partial with that chunk's character
    // share.
    if (task == DocumentTask::Ask) {
        plan.positions.push_back(0);
        plan.coverage = coverage::Partial{1, count, character_fraction(chunks, 1)};
        return plan;
    }
    // Other tasks take chunks in order up to MAX_TASK_PASSES; if every chunk fits, coverage is
    // MultiPass rather than Partial.
    auto const used = std::min(count, MAX_TASK_PASSES);
    for (std::size_t position = 0; position < used; ++position)
        plan.positions.push_back(position);
    if (used == count)
        plan.coverage = coverage::MultiPass{count};
    else
        plan.coverage = coverage::Partial{used, count, character_fraction(chunks, used)};
    return plan;
}

core::Result<std::uint32_t> require_context_length(llama::RuntimeStatus const& status) {
    if (auto const* ready = std::get_if<llama::runtime_state::Ready>(&status))
        return ready->model.context_length;
    return core::fail(core::CoreError::runtime("no model is loaded, so Quelvarn cannot work on a document yet"));
}

} // namespace quelvarn::documents
