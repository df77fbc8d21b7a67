#pragma once
// The benchmark of the loaded model: how long the first token takes, how fast the answer comes and how
// much memory the server needs while it answers, on a fixed short prompt. Runs one generation on the
// calling thread (blocking for all of it) and holds no lock of its own; the runtime's generate
// serialises it with every other generation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <core/error.h>
#include <core/json.h>
#include <llama/runtime.h>

namespace quelvarn::llama {

inline constexpr std::string_view kBenchmarkPrompt = "List three facts about the Alps.";

struct BenchmarkResult {
    std::string model_id;
    std::string backend;
    std::string profile;     // "eco", "balanced" or "performance"
    std::string accelerator; // lower case, "directml" without an underscore
    std::uint32_t context_length = 0;
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 0;
    std::uint32_t batch_size = 0;
    std::string kv_cache_type;
    std::uint64_t load_ms = 0;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint64_t first_token_ms = 0;
    std::uint64_t total_ms = 0;
    std::optional<double> tokens_per_second;
    std::optional<std::uint64_t> peak_resident_bytes;
    std::string prompt;
    std::uint32_t max_tokens = 0;
    std::int64_t measured_at = 0;
};

core::OrderedJson benchmark_result_json(BenchmarkResult const& result);

// The answer length: the given one held to 16..512, 96 when none is given.
std::uint32_t benchmark_answer_length(std::optional<std::uint32_t> max_tokens);

// Resident memory of the running server, when it can be read.
using ResidentSampler = std::function<std::optional<std::uint64_t>()>;

// Measures the ready model; it never loads one. `sample` defaults to the running server's resident
// memory and is read before, at every sixteenth token and after the generation.
[[nodiscard]] core::Result<BenchmarkResult> benchmark_loaded_model(InferenceRuntime& runtime,
                                                                   std::optional<std::uint32_t> max_tokens,
                                                                   ResidentSampler const& sample = {});

} // namespace quelvarn::llama
