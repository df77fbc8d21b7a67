/*
 * Bounds generation options and fits them to a model's profile and its kind of thinking support.
 * clamp_generation_options pulls each numeric option into its range and drops an unknown reasoning
 * effort and any extra stop strings. apply_model_profile acts once per options (profile_applied):
 * it picks the profile's thinking or plain sampling by the support and the caller's wish, and
 * widens max_tokens by a thinking allowance. effective_max_tokens reruns it on a copy to learn
 * that limit, and validate_infer_request checks and bounds a single-prompt request.
 */
#include <llama/generation_options.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <core/numbers.h>
#include <core/text.h>

namespace quelvarn::llama {

namespace {

// NaN compares false both ways and so stays as it is.
float clamp_float(float value, float low, float high) {
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

void clamp_optional(std::optional<float>& value, float low, float high) {
    if (value)
        *value = clamp_float(*value, low, high);
}

bool is_reasoning_effort(std::string_view effort) {
    return effort == "low" || effort == "medium" || effort == "high";
}

// The sampling a model's profile asks for, and whether thinking is on, for this kind of model.
struct ProfileChoice {
    std::optional<Sampling> sampling;
    bool thinking = false;
};

// Optional support follows the wish and sets enable_thinking; Always always thinks, and only its
// effort follows the wish; Unknown and No never think and take the plain sampling. Thinking
// sampling falls back to the plain sampling when the profile has none.
ProfileChoice choose_sampling(GenerationOptions& options, ThinkingSupport support, ModelProfile const& profile,
                              bool wish) {
    auto const thinking_sampling = profile.sampling_thinking ? profile.sampling_thinking : profile.sampling;
    switch (support) {
    case ThinkingSupport::Optional:
        options.enable_thinking = wish;
        return wish ? ProfileChoice{thinking_sampling, true} : ProfileChoice{profile.sampling, false};
    case ThinkingSupport::Always:
        options.reasoning_effort = wish ? "medium" : "low";
        return {thinking_sampling, true};
    case ThinkingSupport::Unknown:
    case ThinkingSupport::No:
        break;
    }
    return {profile.sampling, false};
}

// Temperature is always taken; top_p and repeat_penalty only when the profile sets them, so the
// caller's value stays otherwise.
void apply_sampling(GenerationOptions& options, Sampling const& sampling) {
    options.temperature = sampling.temperature;
    if (sampling.top_p)
        options.top_p = *sampling.top_p;
    if (sampling.repeat_penalty)
        options.repeat_penalty = *sampling.repeat_penalty;
    // Set or unset, these follow the profile: an unset value clears the caller's.
    options.top_k = sampling.top_k;
    options.min_p = sampling.min_p;
    options.presence_penalty = sampling.presence_penalty;
}

} // namespace

GenerationOptions clamp_generation_options(GenerationOptions options) {
    options.temperature = clamp_float(options.temperature, 0.0F, 2.0F);
    options.top_p = clamp_float(options.top_p, 0.01F, 1.0F);
    options.repeat_penalty = clamp_float(options.repeat_penalty, 1.0F, 2.0F);
    // Zero becomes one, so a request always asks for at least one token.
    options.max_tokens = std::clamp<std::uint32_t>(options.max_tokens, 1, kMaxGenerationTokens);
    if (options.top_k)
        options.top_k = std::min<std::uint32_t>(*options.top_k, 1000);
    clamp_optional(options.min_p, 0.0F, 1.0F);
    clamp_optional(options.presence_penalty, -2.0F, 2.0F);
    if (options.reasoning_effort && !is_reasoning_effort(*options.reasoning_effort))
        options.reasoning_effort.reset();
    if (options.stop.size() > kMaxStopStrings)
        options.stop.resize(kMaxStopStrings);
    return options;
}

GenerationOptions apply_model_profile(GenerationOptions options, ThinkingSupport support, ModelProfile const& profile) {
    if (options.profile_applied)
        return options;
    options.profile_applied = true;
    // Only true counts as a wish to think; anything else is taken as no.
    bool const wish = options.thinking == true;
    auto const choice = choose_sampling(options, support, profile, wish);
    if (choice.sampling)
        apply_sampling(options, *choice.sampling);
    if (choice.thinking) {
        // Always-thinking models asked not to think get 1024, every other thinking case 2048:
        // max_tokens 1000 becomes 2024 or 3048. Saturating arithmetic keeps a large limit from
        // wrapping, and the result is not clamped to kMaxGenerationTokens again.
        std::uint32_t const allowance = support == ThinkingSupport::Always && !wish ? 1024 : 2048;
        options.max_tokens = core::saturating_u32(core::saturating_add(options.max_tokens, allowance));
    }
    return options;
}

// Clears profile_applied on a copy so the allowance is added even for options already fitted; only
// max_tokens is read, which sampling never changes.
std::uint32_t effective_max_tokens(GenerationOptions const& options, ThinkingSupport support) {
    auto fresh = options;
    fresh.profile_applied = false;
    return apply_model_profile(std::move(fresh), support, ModelProfile{}).max_tokens;
}

core::Result<InferRequest> validate_infer_request(InferRequest request) {
    if (core::trim_white_space(request.prompt).empty())
        return core::fail(core::CoreError::invalid_input("prompt must not be empty"));
    if (core::scalar_count(request.prompt) > kMaxInferPromptCharacters)
        return core::fail(core::CoreError::invalid_input(
            fmt::format("prompt must be at most {} characters", kMaxInferPromptCharacters)));
    if (request.system && core::scalar_count(*request.system) > kMaxInferPromptCharacters)
        return core::fail(core::CoreError::invalid_input("system prompt is too long"));
    // Bounded to 1..4096 here, not to kMaxGenerationTokens as chat options are.
    if (request.max_tokens)
        request.max_tokens = std::clamp<std::uint32_t>(*request.max_tokens, 1, 4096);
    if (request.temperature)
        request.temperature = clamp_float(*request.temperature, 0.0F, 2.0F);
    return request;
}

} // namespace quelvarn::llama
