#pragma once
// The metadata map of a GGUF header as the reader keeps it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <models/gguf_reader.h>

namespace quelvarn::models {

// Other (monostate): read or skipped but not usable; Unsigned; Float; Text; Flags; Texts.
using GgufValue =
    std::variant<std::monostate, std::uint64_t, double, std::string, std::vector<bool>, std::vector<std::string>>;
using GgufMetadata = std::unordered_map<std::string, GgufValue>;

// Every metadata entry as the reader keeps it: "tokenizer.ggml.*" values and arrays that are not kept are Other.
[[nodiscard]] core::Result<GgufMetadata> read_gguf_metadata(std::filesystem::path const& path);

GgufFacts facts_from_metadata(GgufMetadata const& metadata);

} // namespace quelvarn::models
