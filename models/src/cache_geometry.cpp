/*
 * Estimates the memory a model's context takes from facts read out of its GGUF metadata.
 * count_attention_layers splits the blocks into full-attention, sliding-window and recurrent
 * layers, and kv_widths gives the key and value width of one layer. kv_bytes_per_token prices the
 * full-attention layers per token of context. fixed_state_bytes prices what does not grow with the
 * context: sliding layers, which cache only their window plus 512 tokens, and recurrent state.
 * Facts that are missing give an empty result or zero rather than a failure.
 */
#include <models/cache_geometry.h>

#include <algorithm>
#include <limits>

#include <core/numbers.h>

namespace quelvarn::models {

namespace {

// Cached keys and values take 2 bytes per element; recurrent state takes the 4 bytes of
// kStateElementBytes.
constexpr std::uint64_t kCacheElementBytes = 2;
constexpr std::uint64_t kStateElementBytes = 4;
// A sliding layer is priced for its window plus this many tokens: a window of 4096 costs 4608
// tokens per sliding layer.
constexpr std::uint64_t kSlidingExtraTokens = 512;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using core::saturating_add;
using core::saturating_mul;
using core::saturating_product;

// This tests presence, not value, so a head_count_kv that is present wins even when it is 0. It is
// empty only when both counts are absent.
std::optional<std::uint32_t> kv_heads(GgufFacts const& facts) {
    return facts.head_count_kv ? facts.head_count_kv : facts.head_count;
}

// length × heads when it fits 32 bits.
std::optional<std::uint32_t> width(std::uint32_t length, std::uint32_t heads) {
    // Both factors fit 32 bits, so the 64-bit product cannot wrap. 128 × 8 gives 1024, while 65536
    // × 65536 is refused.
    auto product = std::uint64_t(length) * heads;
    if (product > kU32Max)
        return std::nullopt;
    return static_cast<std::uint32_t>(product);
}

// Bytes = sliding layers × (window + 512) × (key width + value width) × 2. With 5 layers, a window
// of 1024 and widths of 1024 each, that is 5 × 1536 × 2048 × 2 = 31,457,280. It is zero without
// sliding layers, a window or known widths.
std::uint64_t sliding_part(GgufFacts const& facts, LayerCounts counts) {
    auto widths = kv_widths(facts);
    if (counts.sliding == 0 || !widths || !facts.sliding_window)
        return 0;
    // This cannot be empty, because kv_widths above succeeded only with a head count.
    auto heads = *kv_heads(facts);
    // A sliding key or value length that is absent, or whose width overflows, takes the
    // full-attention width instead.
    auto swa_width = [&](std::optional<std::uint32_t> length, std::uint32_t fallback) {
        auto sized = length ? width(*length, heads) : std::nullopt;
        return sized.value_or(fallback);
    };
    auto key = swa_width(facts.key_length_swa, widths->key);
    auto value = swa_width(facts.value_length_swa, widths->value);
    return saturating_product({counts.sliding, saturating_add(*facts.sliding_window, kSlidingExtraTokens),
                               saturating_add(key, value), kCacheElementBytes});
}

// Per layer the state holds inner × state + (kernel − 1) × (inner + 2 × groups × state) elements
// of 4 bytes. With inner 4096, state 128, kernel 4 and 1 group: 524,288 + 3 × 4352 = 537,344
// elements, or 2,149,376 bytes per recurrent layer.
std::uint64_t recurrent_part(GgufFacts const& facts, LayerCounts counts) {
    if (counts.recurrent == 0 || !facts.ssm_inner_size || !facts.ssm_state_size)
        return 0;
    std::uint64_t inner = *facts.ssm_inner_size;
    std::uint64_t state = *facts.ssm_state_size;
    // An absent or zero kernel contributes no convolution term, which also keeps the subtraction
    // from wrapping.
    std::uint64_t kernel_term = facts.ssm_conv_kernel.value_or(0) > 0 ? *facts.ssm_conv_kernel - 1 : 0;
    std::uint64_t groups_term = saturating_mul(2, facts.ssm_group_count.value_or(0));
    auto per_layer =
        saturating_add(saturating_mul(inner, state),
                       saturating_mul(kernel_term, saturating_add(inner, saturating_mul(groups_term, state))));
    return saturating_product({counts.recurrent, per_layer, kStateElementBytes});
}

} // namespace

// With a key length, the value length defaults to it. Otherwise the head size is embedding ÷ head
// count, truncated. For example, 4096 ÷ 32 = 128, times 8 KV heads gives 1024 for both widths.
std::optional<KvWidths> kv_widths(GgufFacts const& facts) {
    auto heads = kv_heads(facts);
    if (!heads)
        return std::nullopt;
    if (facts.key_length) {
        auto key = width(*facts.key_length, *heads);
        auto value = width(facts.value_length.value_or(*facts.key_length), *heads);
        if (!key || !value)
            return std::nullopt;
        return KvWidths{*key, *value};
    }
    // A zero head count is refused here so the division below cannot divide by zero.
    if (!facts.embedding_length || !facts.head_count || *facts.head_count == 0)
        return std::nullopt;
    auto head_size = *facts.embedding_length / *facts.head_count;
    auto both = width(head_size, *heads);
    if (!both)
        return std::nullopt;
    return KvWidths{*both, *both};
}

// Blocks lose their next-token and shared-KV layers, then every interval-th layer counts as
// attention and the rest as recurrent. With 48 layers and an interval of 4: 12 attention and 36
// recurrent. Sliding layers are then taken out of the attention count.
std::optional<LayerCounts> count_attention_layers(GgufFacts const& facts) {
    if (!facts.block_count)
        return std::nullopt;
    std::uint64_t layers = *facts.block_count;
    // Each subtraction is clamped to the layers left, so removals larger than the block count
    // leave zero instead of wrapping.
    for (auto removed : {facts.nextn_predict_layers, facts.shared_kv_layers})
        layers -= std::min<std::uint64_t>(layers, removed.value_or(0));
    // Counted, not walked: a hostile block count may be four billion.
    auto interval = facts.full_attention_interval.value_or(0);
    // An interval of zero or none makes every remaining layer an attention layer.
    auto attention = interval == 0 ? layers : layers / interval;
    std::uint64_t sliding = 0;
    if (facts.sliding_window) {
        auto const& pattern = facts.sliding_window_pattern;
        // Only positions covered by the pattern can be sliding. Attention layers past its end stay
        // full attention.
        for (std::uint64_t index = 0; index < std::min<std::uint64_t>(layers, pattern.size()); ++index) {
            auto position = index + 1;
            if ((interval == 0 || position % interval == 0) && pattern[index])
                ++sliding;
        }
    }
    // Full = attention − sliding cannot go below zero. Each counted sliding position is divisible
    // by the interval, so it is also one of the attention layers.
    LayerCounts counts{static_cast<std::uint32_t>(attention - sliding), static_cast<std::uint32_t>(sliding),
                       static_cast<std::uint32_t>(layers - attention)};
    return counts;
}

// Bytes = full layers × (key width + value width) × 2. With 12 full layers and widths of 1024
// each, that is 12 × 2048 × 2 = 49,152 bytes per token of context.
std::optional<std::uint64_t> kv_bytes_per_token(GgufFacts const& facts) {
    auto widths = kv_widths(facts);
    auto counts = count_attention_layers(facts);
    if (!widths || !counts)
        return std::nullopt;
    return saturating_product({counts->full, std::uint64_t(widths->key) + widths->value, kCacheElementBytes});
}

// This is the context-independent part: sliding plus recurrent bytes. Without a block count it is
// zero, not empty.
std::uint64_t fixed_state_bytes(GgufFacts const& facts) {
    auto counts = count_attention_layers(facts);
    if (!counts)
        return 0;
    return saturating_add(sliding_part(facts, *counts), recurrent_part(facts, *counts));
}

} // namespace quelvarn::models
