#pragma once
// The options of one generation: their ranges, how a model's behaviour profile and kind of thinking
// turn into options, and the checks on a plug-in's inference request. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <models/model_records.h>

namespace quelvarn::llama {

using models::ModelProfile;
using models::Sampling;
using models::ThinkingSupport;

struct GenerationOptions {
    float temperature = 0.7F;
    float top_p = 0.95F;
    std::optional<std::uint32_t> top_k;
    std::optional<float> min_p;
    std::optional<float> presence_penalty;
    float repeat_penalty = 1.1F;
    std::uint32_t max_tokens = 1024;
    std::vector<std::string> stop;
    std::optional<std::string> system;
    // The caller's wish to think first; only an explicit true counts.
    std::optional<bool> thinking;
    // The chat template's switch; set by apply_model_profile and the retry without thinking only.
    std::optional<bool> enable_thinking;
    std::optional<std::string> reasoning_effort; // "low", "medium" or "high"
    bool profile_applied = false;

    bool operator==(GenerationOptions const&) const = default;
};

inline constexpr std::uint32_t kMaxGenerationTokens = 32768;
inline constexpr std::size_t kMaxStopStrings = 4;

// Every value brought into its range; NaN and unset values stay as they are.
GenerationOptions clamp_generation_options(GenerationOptions options);

// The profile's sampling and the thinking switches for a model of this kind; runs once per record
// (a second call returns the options unchanged).
GenerationOptions apply_model_profile(GenerationOptions options, ThinkingSupport support, ModelProfile const& profile);

// The answer length generation will allow for this kind of model.
std::uint32_t effective_max_tokens(GenerationOptions const& options, ThinkingSupport support);

using models::thinking_support_from_template;

// A plug-in's inference request.
struct InferRequest {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;

    bool operator==(InferRequest const&) const = default;
};

inline constexpr std::size_t kMaxInferPromptCharacters = 24000;

// The request with max_tokens held to 1..4096 and temperature to 0..2, or InvalidInput for an empty
// or too long prompt or a too long system text.
[[nodiscard]] core::Result<InferRequest> validate_infer_request(InferRequest request);

} // namespace quelvarn::llama
