/*
 * Checks the four cache-geometry functions against a table of hand-worked cases, then against
 * sizes chosen to overflow. Each row starts from the llama_like facts and changes a few fields. It
 * then gives the expected key and value widths, the split of layers into full-attention,
 * sliding-window and recurrent ones, the cache bytes per token, and the fixed bytes that do not
 * grow with context. One loop compares all four results for every row. The second test expects any
 * result that would pass 64 bits to stop at the largest value instead of wrapping.
 */
#include <models/cache_geometry.h>

#include <limits>

#include <gtest/gtest.h>

using namespace quelvarn::models;

namespace {

// Base facts: the embedding split over 32 heads gives 4096 / 32 = 128 per head, and 8 key-value
// heads give key and value widths of 128 × 8 = 1024 each.
GgufFacts llama_like() {
    GgufFacts facts;
    facts.architecture = "llama";
    facts.block_count = 32;
    facts.head_count = 32;
    facts.head_count_kv = 8;
    facts.embedding_length = 4096;
    return facts;
}

} // namespace

TEST(CacheGeometry, WorkedValues) {
    // One row of the table; nullopt in widths, counts or per_token means the function is expected
    // to give no answer for these facts.
    struct Case {
        std::string name;
        GgufFacts facts;
        std::optional<KvWidths> widths;
        std::optional<LayerCounts> counts;
        std::optional<std::uint64_t> per_token;
        std::uint64_t fixed;
    };
    std::vector<Case> cases;
    // 32 layers × (1024 + 1024) elements × 2 bytes = 131072 bytes per token, and no fixed state.
    cases.push_back({"from embedding", llama_like(), KvWidths{1024, 1024}, LayerCounts{32, 0, 0}, 131072, 0});
    {
        auto facts = llama_like();
        facts.key_length = 128;
        facts.value_length = 64;
        // Explicit lengths replace the embedding split: 128 × 8 = 1024 and 64 × 8 = 512, so the
        // size per token is 32 × 1536 × 2 = 98304.
        cases.push_back({"key and value lengths", facts, KvWidths{1024, 512}, LayerCounts{32, 0, 0}, 98304, 0});
    }
    {
        auto facts = llama_like();
        facts.key_length = 128;
        // Without a value length the value width follows the key length, 128 × 8 = 1024.
        cases.push_back({"value length from key", facts, KvWidths{1024, 1024}, LayerCounts{32, 0, 0}, 131072, 0});
    }
    {
        auto facts = llama_like();
        facts.head_count_kv.reset();
        facts.value_length = 7; // not used without a key length
        // With no key-value head count the full head count is used: 128 × 32 = 4096 per width, and
        // 32 × 8192 × 2 = 524288 bytes per token.
        cases.push_back({"heads from head count", facts, KvWidths{4096, 4096}, LayerCounts{32, 0, 0}, 524288, 0});
    }
    {
        auto facts = llama_like();
        facts.head_count.reset();
        facts.head_count_kv.reset();
        // With no head count at all no width can be derived, so the size per token is absent too,
        // while the layer counts remain.
        cases.push_back({"no heads", facts, std::nullopt, LayerCounts{32, 0, 0}, std::nullopt, 0});
    }
    {
        auto facts = llama_like();
        facts.head_count = 0;
        // A zero head count yields no widths rather than a division by it.
        cases.push_back({"zero heads", facts, std::nullopt, LayerCounts{32, 0, 0}, std::nullopt, 0});
    }
    {
        auto facts = llama_like();
        facts.key_length = 2000000;
        facts.head_count_kv = 4096;
        // 2000000 × 4096 is refused as too wide, which leaves neither widths nor a size per token.
        cases.push_back({"too wide", facts, std::nullopt, LayerCounts{32, 0, 0}, std::nullopt, 0});
    }
    {
        auto facts = llama_like();
        facts.block_count.reset();
        // Without a block count there are no layer counts, and then no size per token even though
        // the widths exist.
        cases.push_back({"no blocks", facts, KvWidths{1024, 1024}, std::nullopt, std::nullopt, 0});
    }
    {
        auto facts = llama_like();
        facts.block_count = 10;
        facts.nextn_predict_layers = 12;
        // Taking 12 prediction layers from 10 blocks stops at zero layers, which gives zero bytes
        // per token instead of an absent size.
        cases.push_back({"no layers left", facts, KvWidths{1024, 1024}, LayerCounts{0, 0, 0}, 0, 0});
    }
    {
        auto facts = llama_like();
        facts.block_count = 40;
        facts.nextn_predict_layers = 1;
        facts.shared_kv_layers = 7;
        // Both the prediction layers and the shared layers come off the block count: 40 − 1 − 7 =
        // 32 layers that hold a cache.
        cases.push_back(
            {"shared and prediction layers", facts, KvWidths{1024, 1024}, LayerCounts{32, 0, 0}, 131072, 0});
    }
    {
        auto facts = llama_like();
        facts.block_count = 48;
        facts.full_attention_interval = 4;
        facts.ssm_inner_size = 4096;
        facts.ssm_state_size = 128;
        facts.ssm_conv_kernel = 4;
        facts.ssm_group_count = 8;
        // Interval 4 splits 48 blocks into 48 / 4 = 12 attention layers and 36 recurrent ones. The
        // 2170880 fixed bytes per recurrent layer equal 4 × (4096 × 128 + 3 × (4096 + 2 × 8 ×
        // 128)).
        cases.push_back(
            {"hybrid recurrent", facts, KvWidths{1024, 1024}, LayerCounts{12, 0, 36}, 12 * 2048 * 2, 36ull * 2170880});
    }
    {
        auto facts = llama_like();
        facts.block_count = 2;
        facts.full_attention_interval = 2;
        facts.ssm_inner_size = 4096;
        facts.ssm_state_size = 128;
        // Two blocks at interval 2 give one layer of each kind. Without a kernel or groups, the
        // recurrent state is just 4096 × 128 elements of 4 bytes.
        cases.push_back(
            {"no kernel or groups", facts, KvWidths{1024, 1024}, LayerCounts{1, 0, 1}, 4096, 4096ull * 128 * 4});
    }
    {
        auto facts = llama_like();
        facts.block_count = 26;
        facts.sliding_window = 512;
        // Layers whose index is 5 modulo 6 (5, 11, 17 and 23) are full attention, which leaves 4
        // full and 22 sliding layers.
        for (int index = 0; index < 26; ++index)
            facts.sliding_window_pattern.push_back(index % 6 != 5);
        // 22 sliding layers of (512 + 512) tokens × 2048 elements × 2 bytes.
        cases.push_back({"sliding pattern", facts, KvWidths{1024, 1024}, LayerCounts{4, 22, 0}, 4 * 2048 * 2,
                         22ull * 1024 * 2048 * 2});
        // Cut to 12 entries, the pattern marks 10 layers as sliding, and the 14 layers past its
        // end count as full: 2 + 14 = 16.
        facts.sliding_window_pattern.resize(12);
        cases.push_back({"short pattern", facts, KvWidths{1024, 1024}, LayerCounts{16, 10, 0}, 16 * 2048 * 2,
                         10ull * 1024 * 2048 * 2});
        // Without a window size the pattern is ignored, and all 26 layers are full.
        facts.sliding_window.reset();
        cases.push_back(
            {"pattern without window", facts, KvWidths{1024, 1024}, LayerCounts{26, 0, 0}, 26 * 2048 * 2, 0});
    }
    {
        GgufFacts facts;
        facts.block_count = 1;
        facts.head_count_kv = 4;
        facts.key_length = 128;
        facts.sliding_window = 4096;
        facts.sliding_window_pattern = {true};
        // Four heads of 128 give 512 per width. The single sliding layer holds 4096 + 512 = 4608
        // tokens × 1024 elements × 2 bytes = 9437184 fixed bytes and nothing per token.
        cases.push_back({"one sliding layer", facts, KvWidths{512, 512}, LayerCounts{0, 1, 0}, 0, 9437184});
        facts.key_length_swa = 256;
        facts.value_length_swa = 1u << 31; // too wide: falls back to the value width
        // The sliding key length only changes the sliding layer's cache, to 256 × 4 = 1024, while
        // kv_widths still reports the plain 512 widths.
        cases.push_back(
            {"sliding widths", facts, KvWidths{512, 512}, LayerCounts{0, 1, 0}, 0, 4608ull * (1024 + 512) * 2});
    }
    for (auto const& c : cases) {
        // Names the failing row in any assertion below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kv_widths(c.facts), c.widths);
        EXPECT_EQ(count_attention_layers(c.facts), c.counts);
        EXPECT_EQ(kv_bytes_per_token(c.facts), c.per_token);
        EXPECT_EQ(fixed_state_bytes(c.facts), c.fixed);
    }
}

// Sizes near the integer limits must saturate at the 64-bit maximum instead of wrapping.
TEST(CacheGeometry, HostileSizesSaturate) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
    GgufFacts facts;
    facts.block_count = kU32Max;
    facts.head_count_kv = 65536;
    facts.key_length = 65535;
    // 4294967295 layers × 65536 heads × 65535 elements goes far past 64 bits, so the size per
    // token is the maximum.
    EXPECT_EQ(kv_bytes_per_token(facts), kMax);

    facts.full_attention_interval = 2;
    facts.ssm_inner_size = kU32Max;
    facts.ssm_state_size = kU32Max;
    facts.ssm_conv_kernel = kU32Max;
    facts.ssm_group_count = kU32Max;
    // Interval 2 over an odd block count rounds the attention layers down to kU32Max / 2 and
    // leaves the extra block recurrent.
    EXPECT_EQ(count_attention_layers(facts), (LayerCounts{kU32Max / 2, 0, kU32Max - kU32Max / 2}));
    EXPECT_EQ(fixed_state_bytes(facts), kMax);

    // A huge key width and window on 4096 sliding layers push the fixed bytes past the limit.
    GgufFacts sliding;
    sliding.block_count = 4096;
    sliding.head_count_kv = 1;
    sliding.key_length = kU32Max;
    sliding.sliding_window = kU32Max;
    sliding.sliding_window_pattern.assign(4096, true);
    EXPECT_EQ(fixed_state_bytes(sliding), kMax);
}
