#include <documents/task_execution.h>

#include <fmt/format.h>

#include <core/numbers.h>
#include <core/text.h>
#include <documents/document_text.h>
#include <llama/generation.h>

#include "utf8_scalars.h"

namespace quelvarn::documents {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::uint64_t kEllipsisWeight = 2;
constexpr std::uint32_t kFramingTokensPerPart = 4;

constexpr float kTemperature = 0.2F;
constexpr float kTopP = 0.95F;
constexpr float kRepeatPenalty = 1.1F;

bool cancelled(DocumentTaskHooks const& hooks) {
    return hooks.is_cancelled && hooks.is_cancelled();
}

void report(DocumentTaskHooks const& hooks, DocumentTaskProgress const& progress) {
    if (hooks.progress)
        hooks.progress(progress);
}

std::string joined(std::vector<std::string> const& texts) {
    std::string out;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index > 0)
            out += "\n\n";
        out += texts[index];
    }
    return out;
}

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
    request.messages.push_back(core::ChatMessage{request_id, request_id, core::Role::User, std::move(user), 0, {}});
    auto& options = request.options;
    options.system = std::move(system);
    options.temperature = kTemperature;
    options.top_p = kTopP;
    options.repeat_penalty = kRepeatPenalty;
    options.max_tokens = std::max<std::uint32_t>(task_budget(input).answer_tokens, 1);
    return request;
}

// The weight the part summaries may take in the combining call.
std::uint64_t reduce_room(DocumentTaskInput const& input, std::size_t parts) {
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

DocumentTaskOutcome stopped(std::string text, PassPlan const& plan, bool escaped, bool injection) {
    return {std::move(text), plan.coverage, escaped, injection, true};
}

} // namespace

TaskGenerator runtime_generator(llama::InferenceRuntime& runtime, llama::CancelCheck cancelled) {
    return [&runtime, cancelled = std::move(cancelled)](llama::GenerationRequest request,
                                                        llama::GenerationEventSink const& on_event) {
        return runtime.generate(std::move(request), on_event, cancelled);
    };
}

std::vector<std::string> fit_summaries(std::vector<std::string> summaries, std::uint64_t room) {
    std::uint64_t total = 0;
    for (auto const& summary : summaries)
        total += text_weight(summary);
    if (summaries.empty() || total <= room)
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
    if (core::trim_white_space(text).empty())
        return core::fail(core::CoreError::runtime("the model produced no text for this document"));
    return PassAnswer{std::move(text), false};
}

core::Result<DocumentTaskOutcome> execute_document_task(TaskGenerator const& generate, DocumentTaskInput const& input,
                                                        std::string_view run_id, DocumentTaskHooks const& hooks) {
    auto const chunks = chunk_document_for_task(input);
    if (chunks.empty())
        return core::fail(core::CoreError::invalid_input(fmt::format("{} holds no text to work with", input.name)));
    TRY_VOID(check_task_input(input));
    auto const plan = plan_passes(input.task, chunks);
    auto const total = plan.positions.size();
    bool const injection = contains_injection_phrase(input.text);

    std::vector<std::string> outputs;
    bool escaped = false;
    for (std::size_t k = 0; k < total; ++k) {
        if (cancelled(hooks))
            return stopped(joined(outputs), plan, escaped, injection);
        report(hooks, task_progress::Pass{k + 1, total});
        auto prompt = build_pass_prompt(input.task, input.name, chunks[plan.positions[k]].text, input.input,
                                        input.language, PassPart{k + 1, total});
        escaped = escaped || prompt.fence_was_escaped;
        auto answer = TRY(run_pass(generate, input, std::move(prompt.system), std::move(prompt.user),
                                   pass_request_id(run_id, k), hooks, total == 1));
        if (answer.cancelled)
            return stopped(joined(outputs), plan, escaped, injection);
        outputs.push_back(std::move(answer.text));
    }

    if (input.task != DocumentTask::Summarize || outputs.size() < 2)
        return DocumentTaskOutcome{joined(outputs), plan.coverage, escaped, injection, false};

    // The part summaries are combined; this call streams and reports no pass of its own.
    auto summaries = fit_summaries(std::move(outputs), reduce_room(input, total));
    auto prompt = build_reduce_prompt(input.name, summaries, input.language);
    escaped = escaped || prompt.fence_was_escaped;
    auto answer = TRY(run_pass(generate, input, std::move(prompt.system), std::move(prompt.user),
                               reduce_request_id(run_id), hooks, true));
    if (answer.cancelled)
        return stopped(joined(summaries), plan, escaped, injection);
    return DocumentTaskOutcome{std::move(answer.text), plan.coverage, escaped, injection, false};
}

core::Result<DocumentTaskOutcome> execute_document_task(llama::InferenceRuntime& runtime,
                                                        DocumentTaskInput const& input, std::string_view run_id,
                                                        DocumentTaskHooks const& hooks) {
    return execute_document_task(runtime_generator(runtime, hooks.is_cancelled), input, run_id, hooks);
}

} // namespace quelvarn::documents
