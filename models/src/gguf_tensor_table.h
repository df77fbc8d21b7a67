#pragma once
// The tensor table that follows a GGUF file's metadata, read and judged as llama.cpp reads it.

#include <cstdint>
#include <optional>

#include <core/error.h>
#include <models/gguf_reader.h>

#include "gguf_metadata.h"
#include "gguf_stream.h"

namespace quelvarn::models {

struct TensorTable {
    std::optional<std::uint64_t> data_end; // as GgufLayout::tensor_data_end
    std::optional<TensorTableProblem> problem;
};

// Reads the table from the stream, which stands just after the metadata. Stops at the first problem.
// Fails only when the file ends inside the table: InvalidInput "the file ends inside its tensor table: it
// is incomplete or damaged".
[[nodiscard]] core::Result<TensorTable> read_tensor_table(GgufStream& stream, GgufMetadata const& metadata);

} // namespace quelvarn::models
