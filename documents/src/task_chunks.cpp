#include <documents/task_plan.h>

#include <algorithm>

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

// The text cut into the fewest chunks of at most `size` weight that the chunker makes, and those as
// even as it can make them: the smallest size that still gives no more chunks. Filling each piece to
// `size` would leave a small rest, a pass of its own over a few words.
std::vector<DocumentChunk> split_evenly(std::string_view text, std::uint64_t size) {
    auto fewest = split_into_chunks(text, size);
    if (fewest.size() < 2)
        return fewest;
    auto const count = fewest.size();
    auto low = (text_weight(text) + count - 1) / count;
    auto high = std::max(size, low);
    while (low < high) {
        auto const middle = low + (high - low) / 2;
        if (split_into_chunks(text, middle).size() <= count)
            high = middle;
        else
            low = middle + 1;
    }
    auto even = split_into_chunks(text, high);
    return even.size() <= count ? even : fewest;
}

// The chunk cut into pieces that hold at most about `room` tokens each at the density it measured;
// fewer than two pieces when it cannot be made smaller.
std::vector<DocumentChunk> split_at_density(DocumentChunk const& chunk, std::uint32_t tokens, std::uint64_t room) {
    auto const weight = text_weight(chunk.text);
    return split_evenly(chunk.text, detail::weight_for_room(weight, weight, tokens, room));
}

// Chunks cut while planning, at most; each cut is measured again, so this also bounds the counting.
constexpr std::size_t kMaxPlanningSplits = std::size_t{detail::kMaxMeasureRounds} * MAX_TASK_PASSES;

void renumber(std::vector<DocumentChunk>& chunks) {
    for (std::size_t index = 0; index < chunks.size(); ++index)
        chunks[index].number = index + 1;
}

} // namespace

TaskChunks plan_task_chunks(DocumentTaskInput const& input, TokenCounter const& count_tokens) {
    auto planned = chunked(input, std::uint64_t{4} * task_budget(input).content_tokens);
    if (!count_tokens || planned.chunks.empty())
        return planned;
    auto const room = measured_content_room(input, count_tokens);
    if (!room)
        return planned;
    // The chunks to be sent, in order: one that measures more than the room is cut at its own density
    // and its pieces are measured in its place; the chunks around it keep their size.
    std::size_t splits = 0;
    for (std::size_t position = 0; position < planned.plan.positions.size();) {
        auto const index = planned.plan.positions[position];
        auto const tokens = count_tokens(planned.chunks[index].text);
        if (!tokens)
            return planned;
        if (*tokens <= *room || splits == kMaxPlanningSplits) {
            ++position;
            continue;
        }
        auto pieces = split_at_density(planned.chunks[index], *tokens, *room);
        // The chunker cuts no smaller; the model's refusal is left to say so.
        if (pieces.size() < 2) {
            ++position;
            continue;
        }
        ++splits;
        auto const at = planned.chunks.erase(planned.chunks.begin() + static_cast<std::ptrdiff_t>(index));
        planned.chunks.insert(at, std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
        renumber(planned.chunks);
        planned.plan = plan_passes(input.task, planned.chunks);
    }
    return planned;
}

bool split_planned_chunk(DocumentTask task, TaskChunks& planned, std::size_t position) {
    if (position >= planned.plan.positions.size())
        return false;
    auto const index = planned.plan.positions[position];
    auto const& text = planned.chunks[index].text;
    auto const weight = text_weight(text);
    auto pieces = split_evenly(text, weight > 0 ? weight - 1 : 0);
    if (pieces.size() < 2)
        return false;
    auto const at = planned.chunks.erase(planned.chunks.begin() + static_cast<std::ptrdiff_t>(index));
    planned.chunks.insert(at, std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
    renumber(planned.chunks);
    planned.plan = plan_passes(task, planned.chunks);
    return true;
}

} // namespace quelvarn::documents
