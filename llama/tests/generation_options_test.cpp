/*
 * Tests the pure option rules of generation: clamping caller options into their ranges, applying a
 * model profile that sets thinking, token allowance and sampling from the template's thinking
 * support, detecting that support from template text, validating single infer requests, and naming
 * stop reasons. Each test feeds out-of-range or edge values and checks exact results, so the
 * numbers written here are the limits these functions enforce.
 */
#include <llama/generation_options.h>
#include <llama/generation_records.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace quelvarn::llama {
namespace {

TEST(ClampGenerationOptions, BringsEveryValueIntoItsRange) {
    GenerationOptions options;
    options.temperature = 3.0F;
    options.top_p = 0.0F;
    options.repeat_penalty = 0.5F;
    options.max_tokens = 0;
    options.top_k = 5000;
    options.min_p = 1.5F;
    options.presence_penalty = -3.0F;
    options.reasoning_effort = "Medium";
    options.stop = {"a", "", "c", "d", "e", "f"};
    options.system = "  kept  ";
    options.thinking = true;
    auto clamped = clamp_generation_options(options);
    EXPECT_EQ(clamped.temperature, 2.0F);
    EXPECT_EQ(clamped.top_p, 0.01F);
    EXPECT_EQ(clamped.repeat_penalty, 1.0F);
    EXPECT_EQ(clamped.max_tokens, 1u);
    EXPECT_EQ(clamped.top_k, 1000u);
    EXPECT_EQ(clamped.min_p, 1.0F);
    EXPECT_EQ(clamped.presence_penalty, -2.0F);
    EXPECT_FALSE(clamped.reasoning_effort);
    EXPECT_EQ(clamped.stop, (std::vector<std::string>{"a", "", "c", "d"}));
    EXPECT_EQ(clamped.system, "  kept  ");
    EXPECT_EQ(clamped.thinking, true);

    // Second pass from defaults: 40000 tokens stop at 32768, a lower-case effort is kept, a NaN
    // temperature comes back as NaN, and unset top_k and min_p stay unset.
    options = GenerationOptions{};
    options.max_tokens = 40000;
    options.reasoning_effort = "medium";
    options.temperature = std::nanf("");
    clamped = clamp_generation_options(options);
    EXPECT_EQ(clamped.max_tokens, 32768u);
    EXPECT_EQ(clamped.reasoning_effort, "medium");
    EXPECT_TRUE(std::isnan(clamped.temperature));
    EXPECT_FALSE(clamped.top_k);
    EXPECT_FALSE(clamped.min_p);
}

// Sampling with only a temperature, so the other fields stay at their defaults and show what an
// unset field does.
Sampling plain_sampling(float temperature) {
    Sampling sampling;
    sampling.temperature = temperature;
    return sampling;
}

ModelProfile profile_with(std::optional<Sampling> plain, std::optional<Sampling> thinking) {
    ModelProfile profile;
    profile.sampling = std::move(plain);
    profile.sampling_thinking = std::move(thinking);
    return profile;
}

// The caller asks for 1024 tokens with effort "high". As the rows show, thinking on raises the
// allowance to 3072 and takes the thinking sampling's temperature 1.0. An always-thinking model
// without a wish gets 2048 and effort "low", and with a wish "medium". Only optional support turns
// the wish into enable_thinking; no and unknown support leave it unset and keep plain sampling.
TEST(ApplyModelProfile, ThinkingSwitchesAllowanceAndSampling) {
    Sampling const plain{0.6F, 0.9F, std::nullopt, 0.05F, std::nullopt, std::nullopt};
    Sampling const thinking{1.0F, std::nullopt, 20, std::nullopt, 1.5F, 1.2F};
    struct Case {
        std::string name;
        ThinkingSupport support;
        std::optional<bool> wish;
        std::optional<bool> want_enable;
        std::optional<std::string> want_effort;
        std::uint32_t want_max_tokens;
        float want_temperature;
    };
    Case const cases[] = {
        {"no", ThinkingSupport::No, true, std::nullopt, std::nullopt, 1024, 0.6F},
        {"unknown", ThinkingSupport::Unknown, std::nullopt, std::nullopt, std::nullopt, 1024, 0.6F},
        {"optional without wish", ThinkingSupport::Optional, false, false, std::nullopt, 1024, 0.6F},
        {"optional with wish", ThinkingSupport::Optional, true, true, std::nullopt, 3072, 1.0F},
        {"always without wish", ThinkingSupport::Always, std::nullopt, std::nullopt, "low", 2048, 1.0F},
        {"always with wish", ThinkingSupport::Always, true, std::nullopt, "medium", 3072, 1.0F},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        GenerationOptions options;
        options.max_tokens = 1024;
        options.thinking = c.wish;
        options.reasoning_effort = "high";
        options.top_k = 7;
        auto applied = apply_model_profile(options, c.support, profile_with(plain, thinking));
        EXPECT_TRUE(applied.profile_applied);
        EXPECT_EQ(applied.enable_thinking, c.want_enable);
        // Effort is rewritten only for always-thinking models; the other supports keep the
        // caller's "high".
        EXPECT_EQ(applied.reasoning_effort, c.support == ThinkingSupport::Always ? c.want_effort : "high");
        EXPECT_EQ(applied.max_tokens, c.want_max_tokens);
        EXPECT_EQ(applied.temperature, c.want_temperature);
        // Applying twice changes nothing.
        EXPECT_EQ(apply_model_profile(applied, c.support, profile_with(plain, thinking)), applied);
        // effective_max_tokens must give the same allowance that apply_model_profile writes, for
        // each support.
        EXPECT_EQ(effective_max_tokens(options, c.support), c.want_max_tokens);
    }
}

TEST(ApplyModelProfile, SamplingOverridesTheCallersValues) {
    GenerationOptions options;
    options.top_p = 0.5F;
    options.repeat_penalty = 1.3F;
    options.top_k = 7;
    options.min_p = 0.2F;
    // A sampling without top_p or repeat_penalty keeps the caller's; its unset top_k clears the caller's.
    auto applied = apply_model_profile(options, ThinkingSupport::No, profile_with(plain_sampling(0.2F), std::nullopt));
    EXPECT_EQ(applied.temperature, 0.2F);
    EXPECT_EQ(applied.top_p, 0.5F);
    EXPECT_EQ(applied.repeat_penalty, 1.3F);
    EXPECT_FALSE(applied.top_k);
    EXPECT_FALSE(applied.min_p);
    // Without any sampling the caller's values all stay; optional thinking falls back to plain sampling.
    auto untouched = apply_model_profile(options, ThinkingSupport::No, ModelProfile{});
    EXPECT_EQ(untouched.top_k, 7u);
    options.thinking = true;
    auto fallback =
        apply_model_profile(options, ThinkingSupport::Optional, profile_with(plain_sampling(0.3F), std::nullopt));
    EXPECT_EQ(fallback.temperature, 0.3F);
    // The allowance stops at the largest count.
    options.max_tokens = 4294967000u;
    // 4294967295 is the largest 32-bit unsigned value, so the raised allowance saturates there
    // instead of wrapping round to a small count.
    EXPECT_EQ(apply_model_profile(options, ThinkingSupport::Optional, ModelProfile{}).max_tokens, 4294967295u);
}

// The checks run in a fixed order: text naming enable_thinking is optional even though it also
// holds <think>. reasoning_effort, the analysis channel marker or <think> alone mean always.
// Matching is case sensitive, so the upper-case row, an empty template and a missing one all mean
// no.
TEST(ThinkingSupportFromTemplate, FirstMatchDecides) {
    struct Case {
        std::optional<std::string_view> text;
        ThinkingSupport want;
    };
    Case const cases[] = {
        {std::nullopt, ThinkingSupport::No},
        {"{{ enable_thinking }} <think>", ThinkingSupport::Optional},
        {"reasoning_effort", ThinkingSupport::Always},
        {"<|channel|>analysis", ThinkingSupport::Always},
        {"<think>", ThinkingSupport::Always},
        {"<THINK> Enable_Thinking", ThinkingSupport::No},
        {"", ThinkingSupport::No},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(thinking_support_from_template(c.text), c.want);
    }
}

// The prompt limit is 24000 characters and a 24001-character system prompt is refused as too long;
// a prompt of only blank characters counts as empty.
TEST(ValidateInferRequest, LimitsAndClamps) {
    auto request = [](std::string prompt, std::optional<std::string> system = std::nullopt) {
        return InferRequest{std::move(prompt), std::move(system), std::nullopt, std::nullopt};
    };
    std::string const long_prompt(24000, 'x');
    // Characters, not bytes: 24000 two-byte letters pass.
    std::string wide;
    for (int index = 0; index < 24000; ++index)
        wide += "\xC3\xA9";
    EXPECT_TRUE(validate_infer_request(request(long_prompt)).has_value());
    EXPECT_TRUE(validate_infer_request(request(wide)).has_value());
    struct Case {
        InferRequest request;
        std::string want;
    };
    Case const failures[] = {
        {request(" \t\n\u3000"), "prompt must not be empty"},
        {request(long_prompt + "x"), "prompt must be at most 24000 characters"},
        {request("hi", long_prompt + "x"), "system prompt is too long"},
    };
    for (auto const& c : failures) {
        auto checked = validate_infer_request(c.request);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), core::CoreError::invalid_input(c.want));
    }
    // Out-of-range numbers are clamped, not refused: max_tokens 0 becomes 1 and temperature 5
    // becomes 2, and an empty system prompt is accepted.
    auto clamped = validate_infer_request({"hi", "", 0, 5.0F});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(clamped->max_tokens, 1u);
    EXPECT_EQ(clamped->temperature, 2.0F);
    // Infer requests cap max_tokens at 4096, below the 32768 that clamp_generation_options allows.
    EXPECT_EQ(validate_infer_request({"hi", std::nullopt, 9000, std::nullopt})->max_tokens, 4096u);
}

// Each stop reason survives the trip to its name and back; "stop" is not one of the names, so
// parsing it gives no reason.
TEST(StopReasonNames, RoundTrip) {
    for (auto reason : {StopReason::EndOfTurn, StopReason::MaxTokens, StopReason::Cancelled, StopReason::StopSequence})
        EXPECT_EQ(stop_reason_from_name(stop_reason_name(reason)), reason);
    EXPECT_EQ(stop_reason_name(StopReason::StopSequence), "stop_sequence");
    EXPECT_FALSE(stop_reason_from_name("stop"));
}

} // namespace
} // namespace quelvarn::llama
