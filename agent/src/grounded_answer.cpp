/*
 * Fits a grounded question's prompt into the model's context window and asks the model, shrinking
 * the quoted fragments when the model still refuses the prompt as too long. fit_answer_prompt
 * measures the fixed template and sets aside room for the answer. It gives the rest to the
 * fragments as a token budget and then tightens that budget by the measured excess. ask_grounded
 * sends the fitted prompt. On a context-overflow refusal it halves the fragment character budget
 * and fits again.
 */
#include <agent/grounded_answer.h>

#include <algorithm>

#include <fmt/format.h>

namespace quelvarn::agent {

namespace {

// Measuring the whole prompt again after its fragments were measured one by one: their sum can fall
// short of the whole by the few tokens where they meet.
constexpr int kMaxFitRounds = 3;

bool refused_as_too_long(core::CoreError const& error) {
    return error.error_case == core::ErrorCase::ContextOverflow;
}

core::CoreError nothing_fits() {
    auto error = core::CoreError::runtime("not even one matching line fits the model's context window");
    error.error_case = core::ErrorCase::ContextOverflow;
    return error;
}

} // namespace

FittedPrompt fit_answer_prompt(AnswerModel& model, GroundedQuestion const& question) {
    auto build = [&](FragmentTokens const* tokens) {
        return build_answer_prompt(question.question, question.hits, question.budget_characters, question.language,
                                   tokens);
    };
    auto const context = model.context_length();
    // With no known context length, nothing is counted: fragments are limited only by characters,
    // and the answer gets at least one token.
    if (!context)
        return {build(nullptr), std::max<std::uint32_t>(question.max_answer_tokens, 1)};
    TokenCount count = [&model](std::string_view text) { return model.count_tokens(text); };
    // The fixed cost is the prompt built with no hits, plus the template reserve.
    std::uint64_t const fixed =
        count(build_answer_prompt(question.question, {}, question.budget_characters, question.language).prompt) +
        std::uint64_t{ANSWER_TEMPLATE_RESERVE_TOKENS};
    std::uint64_t const free = *context > fixed ? *context - fixed : 0;
    // The answer gets at most half of the free room, and at least one token. Example: context 8192
    // and fixed 1192 leave 7000 free. If max_answer_tokens is 1024, the answer gets 1024 and the
    // fragments get 5976. If it is 5000, the answer gets 3500.
    auto const answer = std::max<std::uint64_t>(std::min<std::uint64_t>(question.max_answer_tokens, free / 2), 1);
    FragmentTokens tokens{free > answer ? free - answer : 0, count};
    FittedPrompt fitted;
    for (int round = 0; round < kMaxFitRounds; ++round) {
        fitted = {build(&tokens), static_cast<std::uint32_t>(answer)};
        auto const whole = std::uint64_t{count(fitted.prompt.prompt)} + ANSWER_TEMPLATE_RESERVE_TOKENS + answer;
        // The loop stops once the whole prompt fits or no sources are left. After the last round,
        // the prompt is returned even if it is still too long.
        if (whole <= *context || fitted.prompt.sources.empty())
            break;
        auto const excess = whole - *context;
        // The room shrinks by the measured overflow and is clamped at zero rather than wrapping.
        tokens.room = tokens.room > excess ? tokens.room - excess : 0;
    }
    return fitted;
}

GroundedAnswer ask_grounded(AnswerModel& model, GroundedQuestion question, FittedPrompt fitted, AnswerRequest request) {
    for (int retry = 0;; ++retry) {
        // Matches were found but none fits, so the model is not called at all.
        if (!question.hits.empty() && fitted.prompt.sources.empty())
            return {std::move(fitted), core::fail(nothing_fits())};
        request.message.content = fitted.prompt.prompt;
        request.options.max_tokens = fitted.answer_tokens;
        auto text = collect_answer_text(model, request);
        // Gives up on success, on any other error, when the retries run out, or when there are no
        // fragment characters left to halve.
        if (text || !refused_as_too_long(text.error()) || retry == MAX_LENGTH_RETRIES ||
            fitted.prompt.fragment_characters == 0)
            return {std::move(fitted), std::move(text)};
        // Example: 6000 fragment characters give a budget of 3000 for the next fit.
        question.budget_characters = fitted.prompt.fragment_characters / 2;
        fitted = fit_answer_prompt(model, question);
    }
}

std::string left_out_note(AnswerPrompt const& prompt, std::size_t hits) {
    // Nothing was left out, so there is no note.
    if (prompt.left_out == 0)
        return {};
    return fmt::format("{} of the {} matched files were left out so that the question fits the model.", prompt.left_out,
                       hits);
}

} // namespace quelvarn::agent
