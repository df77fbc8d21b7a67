/*
 * Runs a document task as a series of model passes over planned chunks. A summary of more than one
 * part then gets one more call that combines the part summaries. execute_document_task walks the
 * plan's positions in order, builds each pass prompt and sends it through run_pass; when the model
 * refuses a pass as too long, its chunk is split in place and the pass is tried again. The
 * combining call sizes the summaries from an estimated room, narrowed with the model's own token
 * counts when the runtime can count, and halves that room on each refusal. Hooks supply
 * cancellation, progress and the current request id, and each hook may be absent.
 */
#include <documents/task_execution.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include <core/log.h>
#include <core/numbers.h>
#include <core/text.h>
#include <documents/document_text.h>
#include <llama/generation.h>

#include "log_targets.h"
#include "token_density.h"
#include "utf8_scalars.h"

namespace quelvarn::documents {

namespace {

constexpr std::string_view kEllipsis = "…";
// This is the weight that shortened charges for the ellipsis it always appends.
constexpr std::uint64_t kEllipsisWeight = 2;
// reduce_room reserves this many tokens per part summary for the framing around it in the
// combining prompt.
constexpr std::uint32_t kFramingTokensPerPart = 4;

// A refused pass splits its chunk, at most this many times in one run; a refused combining call
// halves the room of the summaries, at most kMaxReduceRetries times.
constexpr std::size_t kMaxRefusedSplits = MAX_TASK_PASSES;
constexpr int kMaxReduceRetries = 3;

// These sampling settings are shared by every pass and by the combining call.
constexpr float kTemperature = 0.2F;
constexpr float kTopP = 0.95F;
constexpr float kRepeatPenalty = 1.1F;

// A missing cancellation hook means the task is never cancelled, and a missing progress hook makes
// report do nothing.
bool cancelled(DocumentTaskHooks const& hooks) {
    return hooks.is_cancelled && hooks.is_cancelled();
}

void report(DocumentTaskHooks const& hooks, DocumentTaskProgress const& progress) {
    if (hooks.progress)
        hooks.progress(progress);
}

// Outputs are separated by a blank line, and no outputs give an empty string.
std::string joined(std::vector<std::string> const& texts) {
    std::string out;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index > 0)
            out += "\n\n";
        out += texts[index];
    }
    return out;
}

// Blank input is refused only for Ask and Translate, each with its own message; every other task
// runs with it.
core::Status check_task_input(DocumentTaskInput const& input) {
    if (!core::trim_white_space(input.input).empty())
        return {};
    if (input.task == DocumentTask::Ask)
        return core::fail(core::CoreError::invalid_input("type a question about the document first"));
    if (input.task == DocumentTask::Translate)
        return core::fail(core::CoreError::invalid_input("choose a language to translate into first"));
    return {};
}

llama::GenerationRequest pass_request(DocumentTaskInput const& input, std::string system, std::string user,
                                      std::string const& request_id) {
    llama::GenerationRequest request;
    request.request_id = request_id;
    request.model_id = input.model_id;
    // The request id fills both id fields of the single user message, and the system prompt
    // travels in the options.
    request.messages.push_back(core::ChatMessage{request_id, request_id, core::Role::User, std::move(user), 0, {}});
    auto& options = request.options;
    options.system = std::move(system);
    options.temperature = kTemperature;
    options.top_p = kTopP;
    options.repeat_penalty = kRepeatPenalty;
    // At least one token is asked for, even when the answer budget gives none.
    options.max_tokens = std::max<std::uint32_t>(task_budget(input).answer_tokens, 1);
    return request;
}

// The weight the part summaries may take in the combining call.
std::uint64_t reduce_room(DocumentTaskInput const& input, std::size_t parts) {
    // The prompt built with no summaries gives the fixed part, estimated rather than counted. The
    // overhead adds the answer budget, that estimate, four framing tokens per part and the
    // reserve, each addition saturating. What is left is multiplied by four: with a context of
    // 8192 and an overhead of 3000, the room is 4 × 5192 = 20768.
    auto const fixed = build_reduce_prompt(input.name, {}, input.language);
    std::uint64_t overhead = task_budget(input).answer_tokens;
    overhead = core::saturating_add(overhead, estimate_tokens(fixed.system));
    overhead = core::saturating_add(overhead, estimate_tokens(fixed.user));
    overhead = core::saturating_add(overhead, std::uint64_t{kFramingTokensPerPart} * parts);
    overhead = core::saturating_add(overhead, PROMPT_RESERVE_TOKENS);
    auto const available = input.context_length > overhead ? input.context_length - overhead : 0;
    return std::uint64_t{4} * available;
}

// The longest leading run of whole characters whose weight, with the ellipsis, fits the share.
std::string shortened(std::string_view text, std::uint64_t share) {
    // The ellipsis is counted against the share before each character is taken. With a share of 10
    // and characters of weight 1, eight are kept and the ellipsis brings the weight to 10.
    std::size_t kept = 0;
    std::uint64_t weight = 0;
    for_each_scalar(text, [&](std::size_t, std::size_t end, char32_t scalar) {
        if (weight + scalar_weight(scalar) + kEllipsisWeight > share)
            return false;
        weight += scalar_weight(scalar);
        kept = end;
        return true;
    });
    return fmt::format("{}{}", text.substr(0, kept), kEllipsis);
}

std::uint64_t total_weight(std::vector<std::string> const& texts) {
    std::uint64_t total = 0;
    for (auto const& text : texts)
        total += text_weight(text);
    return total;
}

// The estimated room, made smaller at the density the model's tokenizer measures on the fitted
// summaries until the combining prompt fits its context; the estimate when nothing can be counted.
std::uint64_t measured_reduce_room(TokenCounter const& count, DocumentTaskInput const& input,
                                   std::vector<std::string> const& summaries, std::uint64_t room) {
    // Without a counter, or when the fixed prompt cannot be counted, the estimated room is
    // returned unchanged.
    if (!count)
        return room;
    auto const fixed = build_reduce_prompt(input.name, {}, input.language);
    auto const system = count(fixed.system);
    auto const fixed_user = count(fixed.user);
    if (!system || !fixed_user)
        return room;
    std::uint64_t const used =
        std::uint64_t{*system} + *fixed_user + PROMPT_RESERVE_TOKENS + task_budget(input).answer_tokens;
    // This is what the summaries may use once the counted fixed prompt, the reserve and the answer
    // budget are taken from the context; it is zero when those already fill it.
    std::uint64_t const allowed = input.context_length > used ? input.context_length - used : 0;
    for (int round = 0; round < detail::kMaxMeasureRounds && room > 0; ++round) {
        auto const fitted = fit_summaries(summaries, room);
        auto const user = count(build_reduce_prompt(input.name, fitted, input.language).user);
        if (!user)
            return room;
        // The summaries' own tokens are the counted prompt less the tokens of its empty form.
        auto const content = *user > *fixed_user ? *user - *fixed_user : 0;
        if (content <= allowed)
            return room;
        // The room is rescaled by the density measured on the fitted summaries, for at most
        // kMaxMeasureRounds rounds. The room from the last round is returned without a final
        // count, and a refusal of the combining call then halves it.
        room = detail::weight_for_room(room, total_weight(fitted), content, allowed);
    }
    return room;
}

// Only a context overflow leads to a split or a smaller room, and every other failure ends the
// run.
bool refused_as_too_long(core::CoreError const& error) {
    return error.error_case == core::ErrorCase::ContextOverflow;
}

DocumentTaskOutcome outcome_of(std::string text, TaskChunks const& planned, bool escaped, bool injection,
                               bool cancelled) {
    return {std::move(text),
            planned.plan.coverage,
            planned.chunks.size(),
            planned.plan.positions.size(),
            escaped,
            injection,
            cancelled};
}

// Counts with the server until a count fails; a server without the endpoint is then asked no more.
class RuntimeTokenCounter {
public:
    explicit RuntimeTokenCounter(llama::InferenceRuntime& runtime)
        : m_runtime(runtime) {}

    std::optional<std::uint32_t> operator()(std::string_view text) const {
        if (m_failed->load())
            return std::nullopt;
        auto counted = m_runtime.count_tokens(text);
        if (counted)
            return *counted;
        m_failed->store(true);
        core::log_info(kDocumentsLog, "the backend cannot count tokens; document parts are sized by estimate",
                       {{"error", counted.error().display()}});
        return std::nullopt;
    }

private:
    // The runtime is held by reference, so it must outlive every copy of the counter.
    llama::InferenceRuntime& m_runtime;
    // The flag is shared, so every copy of the counter sees it: after the first failed count, none
    // of them asks the runtime again.
    std::shared_ptr<std::atomic<bool>> m_failed = std::make_shared<std::atomic<bool>>(false);
};

} // namespace

TaskModel runtime_task_model(llama::InferenceRuntime& runtime, llama::CancelCheck cancelled) {
    TaskModel model;
    // The runtime is captured by reference and must outlive the returned model.
    model.generate = [&runtime, cancelled = std::move(cancelled)](llama::GenerationRequest request,
                                                                  llama::GenerationEventSink const& on_event) {
        return runtime.generate(std::move(request), on_event, cancelled);
    };
    model.count_tokens = runtime_token_counter(runtime);
    return model;
}

TokenCounter runtime_token_counter(llama::InferenceRuntime& runtime) {
    return RuntimeTokenCounter(runtime);
}

// Summaries that fit the room come back unchanged. Otherwise each gets an equal share of the room
// and only those above it are shortened, and unused share is not passed on. With a room of 100 and
// weights 10, 60 and 80, the share is 33: the first stays, and the other two are cut to at most 33
// each.
std::vector<std::string> fit_summaries(std::vector<std::string> summaries, std::uint64_t room) {
    if (summaries.empty() || total_weight(summaries) <= room)
        return summaries;
    auto const share = room / summaries.size();
    for (auto& summary : summaries)
        if (text_weight(summary) > share)
            summary = shortened(summary, share);
    return summaries;
}

core::Result<PassAnswer> run_pass(TaskGenerator const& generate, DocumentTaskInput const& input, std::string system,
                                  std::string user, std::string const& request_id, DocumentTaskHooks const& hooks,
                                  bool streaming) {
    if (hooks.set_current_request)
        hooks.set_current_request(request_id);
    std::string text;
    auto const generated = generate(pass_request(input, std::move(system), std::move(user), request_id),
                                    [&](llama::GenerationEvent const& event) {
                                        // Only token events add to the text. Each token is
                                        // reported as progress only when streaming.
                                        auto const* token = std::get_if<llama::generation_event::Token>(&event.body);
                                        if (!token)
                                            return;
                                        text += token->text;
                                        if (streaming)
                                            report(hooks, task_progress::Token{token->text});
                                    });
    // A cancel that stopped the generation must not read as the generation's failure.
    if (cancelled(hooks))
        return PassAnswer{{}, true};
    if (!generated)
        return core::fail(generated.error());
    // A generation that succeeded but gave only white space is a failure, not an empty answer.
    if (core::trim_white_space(text).empty())
        return core::fail(core::CoreError::runtime("the model produced no text for this document"));
    return PassAnswer{std::move(text), false};
}

core::Result<DocumentTaskOutcome> execute_document_task(TaskModel const& model, DocumentTaskInput const& input,
                                                        TaskChunks planned, std::string_view run_id,
                                                        DocumentTaskHooks const& hooks) {
    // This is checked before the input, so a document with no chunks reports that first.
    if (planned.chunks.empty())
        return core::fail(core::CoreError::invalid_input(fmt::format("{} holds no text to work with", input.name)));
    TRY_VOID(check_task_input(input));
    // The injection flag comes from the whole document text, not only from the chunks sent.
    bool const injection = contains_injection_phrase(input.text);

    std::vector<std::string> outputs;
    bool escaped = false;
    std::size_t splits = 0;
    for (std::size_t k = 0; k < planned.plan.positions.size();) {
        // The total is read again on each round because a split changes the number of positions.
        auto const total = planned.plan.positions.size();
        if (cancelled(hooks))
            return outcome_of(joined(outputs), planned, escaped, injection, true);
        report(hooks, task_progress::Pass{k + 1, total});
        auto prompt = build_pass_prompt(input.task, input.name, planned.chunks[planned.plan.positions[k]].text,
                                        input.input, input.language, PassPart{k + 1, total});
        escaped = escaped || prompt.fence_was_escaped;
        // Only a single-pass run streams its tokens; with several passes, only pass progress is
        // reported.
        auto answer = run_pass(model.generate, input, std::move(prompt.system), std::move(prompt.user),
                               pass_request_id(run_id, k), hooks, total == 1);
        // The model measured the prompt for real: its part is sent again in smaller pieces.
        if (!answer && refused_as_too_long(answer.error()) && splits < kMaxRefusedSplits &&
            split_planned_chunk(input.task, planned, k)) {
            // k is not advanced, so the same position is sent again under the new plan. After
            // kMaxRefusedSplits splits, the next refusal ends the run.
            ++splits;
            continue;
        }
        if (!answer)
            return core::fail(answer.error());
        if (answer->cancelled)
            return outcome_of(joined(outputs), planned, escaped, injection, true);
        outputs.push_back(std::move(answer->text));
        ++k;
    }

    // Only Summarize with two or more part outputs is combined; otherwise the outputs are joined
    // as they are.
    if (input.task != DocumentTask::Summarize || outputs.size() < 2)
        return outcome_of(joined(outputs), planned, escaped, injection, false);

    // The part summaries are combined; this call streams and reports no pass of its own.
    auto room = measured_reduce_room(model.count_tokens, input, outputs, reduce_room(input, outputs.size()));
    // Each refusal for length halves the room and fits the summaries again, up to
    // kMaxReduceRetries times. A room of 8000 becomes 4000, 2000 and then 1000, so at most four
    // calls are made.
    for (int retry = 0;; ++retry) {
        auto summaries = fit_summaries(outputs, room);
        auto prompt = build_reduce_prompt(input.name, summaries, input.language);
        escaped = escaped || prompt.fence_was_escaped;
        auto answer = run_pass(model.generate, input, std::move(prompt.system), std::move(prompt.user),
                               reduce_request_id(run_id), hooks, true);
        if (!answer && refused_as_too_long(answer.error()) && retry < kMaxReduceRetries && room > 0) {
            room /= 2;
            continue;
        }
        if (!answer)
            return core::fail(answer.error());
        // A cancel here returns the fitted summaries, joined, as the partial result.
        if (answer->cancelled)
            return outcome_of(joined(summaries), planned, escaped, injection, true);
        return outcome_of(std::move(answer->text), planned, escaped, injection, false);
    }
}

} // namespace quelvarn::documents
