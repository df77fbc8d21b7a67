#include "ggml_tensor_size.h"

#include <iterator>

#include <core/numbers.h>

namespace quelvarn::models {

namespace {

struct Block {
    std::uint32_t elements; // 0: a type that no longer exists
    std::uint32_t bytes;
};

// Indexed by llama.cpp's type number.
constexpr Block kBlocks[] = {
    {1, 4},     // 0 F32
    {1, 2},     // 1 F16
    {32, 18},   // 2 Q4_0
    {32, 20},   // 3 Q4_1
    {0, 0},     // 4 (withdrawn)
    {0, 0},     // 5 (withdrawn)
    {32, 22},   // 6 Q5_0
    {32, 24},   // 7 Q5_1
    {32, 34},   // 8 Q8_0
    {32, 36},   // 9 Q8_1
    {256, 84},  // 10 Q2_K
    {256, 110}, // 11 Q3_K
    {256, 144}, // 12 Q4_K
    {256, 176}, // 13 Q5_K
    {256, 210}, // 14 Q6_K
    {256, 292}, // 15 Q8_K
    {256, 66},  // 16 IQ2_XXS
    {256, 74},  // 17 IQ2_XS
    {256, 98},  // 18 IQ3_XXS
    {256, 50},  // 19 IQ1_S
    {32, 18},   // 20 IQ4_NL
    {256, 110}, // 21 IQ3_S
    {256, 82},  // 22 IQ2_S
    {256, 136}, // 23 IQ4_XS
    {1, 1},     // 24 I8
    {1, 2},     // 25 I16
    {1, 4},     // 26 I32
    {1, 8},     // 27 I64
    {1, 8},     // 28 F64
    {256, 56},  // 29 IQ1_M
    {1, 2},     // 30 BF16
    {0, 0},     // 31 (withdrawn)
    {0, 0},     // 32 (withdrawn)
    {0, 0},     // 33 (withdrawn)
    {256, 54},  // 34 TQ1_0
    {256, 66},  // 35 TQ2_0
    {0, 0},     // 36 (withdrawn)
    {0, 0},     // 37 (withdrawn)
    {0, 0},     // 38 (withdrawn)
    {32, 17},   // 39 MXFP4
    {64, 36},   // 40 NVFP4
    {128, 18},  // 41 Q1_0
    {64, 18},   // 42 Q2_0
    {1, 1},     // 43 F8_E4M3
};

} // namespace

std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::span<std::uint64_t const> dims) {
    if (type >= std::size(kBlocks) || kBlocks[type].elements == 0)
        return std::nullopt;
    auto const block = kBlocks[type];
    // Dimensions not stated are 1.
    auto const row = dims.empty() ? 1 : dims.front();
    if (row % block.elements != 0)
        return std::nullopt;
    auto bytes = core::saturating_mul(row / block.elements, block.bytes);
    for (std::size_t index = 1; index < dims.size(); ++index)
        bytes = core::saturating_mul(bytes, dims[index]);
    return bytes;
}

} // namespace quelvarn::models
