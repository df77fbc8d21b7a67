#include <documents/task_plan.h>

#include <documents/document_text.h>
#include <documents/task_prompts.h>

#include "token_density.h"

namespace quelvarn::documents {

namespace {

TaskChunks chunked(DocumentTaskInput const& input, std::uint64_t size) {
    TaskChunks planned;
    planned.chunks = split_into_chunks(input.text, size);
    planned.plan = plan_passes(input.task, planned.chunks);
    return planned;
}

// The tokens a pass may give its content: the context less the measured fixed prompt (with the
// longest part note), the reserve for the chat template and the answer. None when it cannot be counted.
std::optional<std::uint64_t> measured_content_room(DocumentTaskInput const& input, TokenCounter const& count) {
    auto const prompt = build_pass_prompt(input.task, input.name, {}, input.input, input.language,
                                          PassPart{MAX_TASK_PASSES, MAX_TASK_PASSES});
    auto const system = count(prompt.system);
    auto const user = count(prompt.user);
    if (!system || !user)
        return std::nullopt;
    std::uint64_t const fixed =
        std::uint64_t{*system} + *user + PROMPT_RESERVE_TOKENS + task_budget(input).answer_tokens;
    return input.context_length > fixed ? input.context_length - fixed : 0;
}

// What the chunks to be sent measured: whether one holds more tokens than the room, and the weight and
// tokens of the densest of them.
struct Measured {
    bool overflows = false;
    std::uint64_t weight = 0;
    std::uint64_t tokens = 0;
};

// None when a count failed.
std::optional<Measured> measure_sent_chunks(TaskChunks const& planned, std::uint64_t room, TokenCounter const& count) {
    Measured measured;
    for (auto const position : planned.plan.positions) {
        auto const& text = planned.chunks[position].text;
        auto const tokens = count(text);
        if (!tokens)
            return std::nullopt;
        measured.overflows = measured.overflows || *tokens > room;
        auto const weight = text_weight(text);
        // tokens / weight above the densest so far, compared without dividing
        if (measured.weight == 0 || std::uint64_t{*tokens} * measured.weight > measured.tokens * weight) {
            measured.weight = weight;
            measured.tokens = *tokens;
        }
    }
    return measured;
}

void renumber(std::vector<DocumentChunk>& chunks) {
    for (std::size_t index = 0; index < chunks.size(); ++index)
        chunks[index].number = index + 1;
}

} // namespace

TaskChunks plan_task_chunks(DocumentTaskInput const& input, TokenCounter const& count_tokens) {
    std::uint64_t size = std::uint64_t{4} * task_budget(input).content_tokens;
    auto planned = chunked(input, size);
    if (!count_tokens || planned.chunks.empty())
        return planned;
    auto const room = measured_content_room(input, count_tokens);
    if (!room)
        return planned;
    for (int round = 0; round < detail::kMaxMeasureRounds; ++round) {
        auto const measured = measure_sent_chunks(planned, *room, count_tokens);
        if (!measured || !measured->overflows)
            return planned;
        auto const current = std::max(size, MIN_CHUNK_WEIGHT);
        // The chunker cuts no smaller; the model's refusal is left to say so.
        if (current == MIN_CHUNK_WEIGHT)
            return planned;
        size = detail::weight_for_room(current, measured->weight, measured->tokens, *room);
        planned = chunked(input, size);
    }
    return planned;
}

bool split_planned_chunk(DocumentTask task, TaskChunks& planned, std::size_t position) {
    if (position >= planned.plan.positions.size())
        return false;
    auto const index = planned.plan.positions[position];
    auto const& text = planned.chunks[index].text;
    auto pieces = split_into_chunks(text, text_weight(text) / 2);
    if (pieces.size() < 2)
        return false;
    auto const at = planned.chunks.erase(planned.chunks.begin() + static_cast<std::ptrdiff_t>(index));
    planned.chunks.insert(at, std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    renumber(planned.chunks);
    planned.plan = plan_passes(task, planned.chunks);
    return true;
}

} // namespace quelvarn::documents
