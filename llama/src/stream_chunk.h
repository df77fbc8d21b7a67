#pragma once
// One `data:` payload of the server's answer stream read as a chunk: choices with their new answer
// and reasoning text and finish reason, and the token counts. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>

namespace quelvarn::llama {

struct StreamChoice {
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> finish_reason;
};

struct StreamUsage {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
};

struct StreamChunk {
    std::vector<StreamChoice> choices;
    std::optional<StreamUsage> usage;
};

// Missing members count as absent and null as absent for the optional ones; a repeated key, a null
// `choices` or `delta`, or a member of the wrong type makes the whole chunk unreadable.
[[nodiscard]] core::Result<StreamChunk> read_stream_chunk(std::string_view payload);

} // namespace quelvarn::llama
