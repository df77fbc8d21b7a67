#pragma once
// The metadata map of a GGUF header as the reader keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <models/gguf_reader.h>

namespace quelvarn::models {

// Other (monostate): read or skipped but not usable; Unsigned; Float; Text; Flags; Texts.
using GgufValue =
    std::variant<std::monostate, std::uint64_t, double, std::string, std::vector<bool>, std::vector<std::string>>;
// Keyed by the key's bytes as the file holds them, as llama.cpp compares them.
using GgufEntries = std::unordered_map<std::string, GgufValue>;

struct GgufMetadata {
    std::uint64_t tensor_count = 0;
    GgufEntries entries;
    // The first key the header holds twice (its later value is the one kept), as an excerpt.
    std::optional<std::string> duplicate_key;
    // The value type of "general.alignment", which llama.cpp takes only as a 32-bit unsigned number.
    std::optional<std::uint32_t> alignment_type;
};

// Every metadata entry as the reader keeps it: "tokenizer.ggml.*" values and arrays that are not kept are Other.
[[nodiscard]] core::Result<GgufMetadata> read_gguf_metadata(std::filesystem::path const& path);

GgufFacts facts_from_metadata(GgufMetadata const& metadata);

} // namespace quelvarn::models
