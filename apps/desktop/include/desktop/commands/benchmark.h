#pragma once
// Two small users of generation: the benchmark of the loaded model and the inference a plug-in asks
// for. Both run one generation on the calling thread (blocking for all of it) and hold no lock of
// their own; the runtime's generate serialises them with every other generation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <core/error.h>
#include <core/json.h>
#include <llama/generation_options.h>
#include <llama/generation_records.h>
#include <llama/runtime.h>

#include <desktop/commands/command_table.h>

namespace quelvarn::desktop::commands {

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
// Completion tokens per second after the first token; none when that time is zero or nothing came.
std::optional<double> tokens_per_second(llama::GenerationStats const& stats);

// Resident memory of the running server, when it can be read.
using ResidentSampler = std::function<std::optional<std::uint64_t>()>;

// Measures the ready model; it never loads one. `sample` defaults to the running server's resident
// memory and is read before, at every sixteenth token and after the generation.
[[nodiscard]] core::Result<BenchmarkResult> benchmark_loaded_model(llama::InferenceRuntime& runtime,
                                                                   std::optional<std::uint32_t> max_tokens,
                                                                   ResidentSampler const& sample = {});

struct PluginInference {
    std::string text; // the answer pieces; reasoning left out
    llama::StopReason stop_reason = llama::StopReason::EndOfTurn;
    bool mock = false;
};

// Loads a dormant model when needed. With a deadline, one timer thread (joined before the return)
// cancels the generation when it passes, and the call then fails with the time-limit text.
// run_benchmark {maxTokens}: benchmark_loaded_model on the application's runtime, on the pool.
ArgResult<BlockingBody> run_benchmark_command(ArgReader const& args);

[[nodiscard]] core::Result<PluginInference>
infer_for_plugin(llama::InferenceRuntime& runtime, llama::InferRequest request,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

} // namespace quelvarn::desktop::commands
