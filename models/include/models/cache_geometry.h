#pragma once
// Cache memory a model needs beyond its weights, from the layer and attention geometry of its GGUF facts:
// bytes per context token (full-attention layers, 16-bit cache) and bytes that do not grow with the
// context (sliding windows, recurrent state). Pure and cheap; any thread. Products and sums saturate at
// the type's maximum rather than wrap, so a hostile header can never make a model look small.

#include <cstdint>
#include <optional>

#include <models/gguf_reader.h>

namespace quelvarn::models {

struct KvWidths {
    std::uint32_t key;
    std::uint32_t value;
    bool operator==(KvWidths const&) const = default;
};

struct LayerCounts {
    std::uint32_t full;
    std::uint32_t sliding;
    std::uint32_t recurrent;
    bool operator==(LayerCounts const&) const = default;
};

// Cache elements per token in one attention layer; empty when the head geometry is unknown or too wide.
std::optional<KvWidths> kv_widths(GgufFacts const& facts);
// Empty when the block count is.
std::optional<LayerCounts> count_attention_layers(GgufFacts const& facts);
std::optional<std::uint64_t> kv_bytes_per_token(GgufFacts const& facts);
std::uint64_t fixed_state_bytes(GgufFacts const& facts);

} // namespace quelvarn::models
