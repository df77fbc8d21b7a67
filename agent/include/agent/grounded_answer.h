#pragma once
// Asking the model about the hits of a search: the grounded answer prompt held to the model's context
// as the model's own tokenizer measures it (and to a character budget), one generation, and, when the
// model still refuses the prompt as too long, the question again with half the fragments, a few times
// at most. Any thread; blocks on the model.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <agent/answer_model.h>
#include <agent/answer_prompt.h>
#include <agent/search.h>
#include <core/error.h>

namespace quelvarn::agent {

// Tokens kept free for the chat template around the prompt.
inline constexpr std::uint32_t ANSWER_TEMPLATE_RESERVE_TOKENS = 96;
// Refusals for length after which the question is not asked again.
inline constexpr int MAX_LENGTH_RETRIES = 3;

struct GroundedQuestion {
    std::string_view question;
    std::vector<SearchHit> const& hits;
    std::uint64_t budget_characters = 0; // what the fragments may hold together
    PromptLanguage language = PromptLanguage::English;
    std::uint32_t max_answer_tokens = 0;
};

struct FittedPrompt {
    AnswerPrompt prompt;
    std::uint32_t answer_tokens = 0; // what the answer may take, at least 1
};

// The prompt that fits the model's context beside a reserve for the chat template and room for the
// answer: max_answer_tokens, or half of what the fixed text leaves when that is less. Without a known
// context only the character budget holds the fragments. Measures through the model's count_tokens.
FittedPrompt fit_answer_prompt(AnswerModel& model, GroundedQuestion const& question);

struct GroundedAnswer {
    FittedPrompt fitted;            // the prompt of the last generation
    core::Result<std::string> text; // as collect_answer_text gives it
};

// Generates on `fitted` with `request`, whose message content and max_tokens are set here. A
// refusal for length fits the prompt again with half the fragments' characters and asks again, up to
// MAX_LENGTH_RETRIES times. A prompt that holds no fragment although there are hits is not sent: Runtime
// "not even one matching line fits the model's context window" (case ContextOverflow).
GroundedAnswer ask_grounded(AnswerModel& model, GroundedQuestion question, FittedPrompt fitted, AnswerRequest request);

// "{} of the {} matched files were left out so that the question fits the model." for a prompt that
// left files out; empty otherwise.
std::string left_out_note(AnswerPrompt const& prompt, std::size_t hits);

} // namespace quelvarn::agent
