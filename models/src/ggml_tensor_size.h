#pragma once
// How many bytes a tensor's data takes in a GGUF file, from llama.cpp's element types.

#include <cstdint>
#include <optional>
#include <span>

namespace quelvarn::models {

// Rows of whole blocks: a block of the type's elements per `block_bytes`. None for a type this reader
// does not know (or one llama.cpp has withdrawn), and for a first dimension that is not a whole number of
// blocks, which llama.cpp refuses. Saturates instead of wrapping.
std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::span<std::uint64_t const> dims);

} // namespace quelvarn::models
