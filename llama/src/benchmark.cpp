/*
 * Measures a loaded model by sending one fixed prompt through the runtime at temperature 0.
 * Resident memory is sampled before, during and after generation, and the result records the
 * load's configuration, the generation timings and the peak memory. benchmark_result_json writes a
 * result out with its keys in a fixed order.
 */
#include <llama/benchmark.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include <core/ids.h>
#include <hardware/hardware_profile.h>
#include <storage/settings.h>

namespace quelvarn::llama {

namespace {

using core::CoreError;

// The status writes "direct_ml"; the benchmark names it without the underscore.
std::string benchmark_accelerator_name(Accelerator accelerator) {
    // std::erase removes every underscore, so "direct_ml" becomes "directml".
    std::string name(hardware::accelerator_name(accelerator));
    std::erase(name, '_');
    return name;
}

// An absent sample leaves the peak as it is. Tracing it: an empty peak with sample 500 becomes
// 500, and a later sample of 400 keeps 500.
void keep_larger(std::optional<std::uint64_t>& peak, std::optional<std::uint64_t> sample) {
    if (sample)
        peak = peak ? std::max(*peak, *sample) : *sample;
}

} // namespace

// No limit gives 96 tokens; a given limit is clamped into 16..512, so 8 gives 16, 1000 gives 512
// and 200 stays 200.
std::uint32_t benchmark_answer_length(std::optional<std::uint32_t> max_tokens) {
    return max_tokens ? std::clamp<std::uint32_t>(*max_tokens, 16, 512) : 96;
}

core::Result<BenchmarkResult> benchmark_loaded_model(InferenceRuntime& runtime, std::optional<std::uint32_t> max_tokens,
                                                     ResidentSampler const& sample) {
    // Only a Ready runtime with a running plan can be measured; the plan supplies the profile,
    // batch size and KV cache type.
    auto status = runtime.runtime_status();
    auto const* ready = std::get_if<runtime_state::Ready>(&status);
    if (!ready)
        return core::fail(CoreError::runtime("load a model before measuring it"));
    auto const answer_length = benchmark_answer_length(max_tokens);
    auto plan = runtime.running_plan();
    if (!plan)
        return core::fail(CoreError::runtime("the loaded model's configuration is unavailable"));
    auto const& loaded = ready->model;
    auto message = TRY(core::new_chat_message("benchmark", core::Role::User, kBenchmarkPrompt, 0));

    // The generation's own defaults, but no randomness, so runs compare.
    GenerationRequest request;
    // The id carries the backend's pid, so runs of different loads get different ids.
    request.request_id = fmt::format("benchmark-{}", loaded.pid);
    request.model_id = loaded.model_id;
    request.messages.push_back(std::move(message));
    // With temperature 0 and a fixed prompt and length, runs against the same load are comparable.
    request.options.temperature = 0.0F;
    request.options.max_tokens = answer_length;

    // A sampler the caller passes replaces the runtime's own backend_resident_bytes reading.
    auto const read_resident =
        sample ? sample : ResidentSampler([&runtime] { return runtime.backend_resident_bytes(); });
    std::optional<std::uint64_t> peak;
    // Sampling before and after generation catches the resting size as well as growth; when every
    // sample is absent, the peak stays absent.
    keep_larger(peak, read_resident());
    std::uint64_t tokens = 0;
    auto stats = TRY(runtime.generate(std::move(request), [&](GenerationEvent const& event) {
        // Only Token events are counted, and memory is sampled on each 16th token: a 40-token
        // answer samples at tokens 16 and 32.
        if (std::holds_alternative<generation_event::Token>(event.body) && ++tokens % 16 == 0)
            keep_larger(peak, read_resident());
    }));
    keep_larger(peak, read_resident());

    // The values follow BenchmarkResult's field order; the speed comes from tokens_per_second on
    // the stats and the time from core::unix_now.
    return BenchmarkResult{
        loaded.model_id,
        loaded.backend,
        std::string(core::performance_profile_text(plan->performance_profile)),
        benchmark_accelerator_name(loaded.accelerator),
        loaded.context_length,
        loaded.gpu_layers,
        loaded.threads,
        plan->batch_size,
        plan->kv_cache_type,
        loaded.load_ms,
        stats.prompt_tokens,
        stats.completion_tokens,
        stats.first_token_ms,
        stats.total_ms,
        tokens_per_second(stats),
        peak,
        std::string(kBenchmarkPrompt),
        answer_length,
        core::unix_now(),
    };
}

// Ordered JSON keeps the keys in insertion order; speed and peak memory are written as null when
// absent.
core::OrderedJson benchmark_result_json(BenchmarkResult const& result) {
    core::OrderedJson json = core::OrderedJson::object();
    json["model_id"] = result.model_id;
    json["backend"] = result.backend;
    json["profile"] = result.profile;
    json["accelerator"] = result.accelerator;
    json["context_length"] = result.context_length;
    json["gpu_layers"] = result.gpu_layers;
    json["threads"] = result.threads;
    json["batch_size"] = result.batch_size;
    json["kv_cache_type"] = result.kv_cache_type;
    json["load_ms"] = result.load_ms;
    json["prompt_tokens"] = result.prompt_tokens;
    json["completion_tokens"] = result.completion_tokens;
    json["first_token_ms"] = result.first_token_ms;
    json["total_ms"] = result.total_ms;
    json["tokens_per_second"] = core::json_or_null(result.tokens_per_second);
    json["peak_resident_bytes"] = core::json_or_null(result.peak_resident_bytes);
    json["prompt"] = result.prompt;
    json["max_tokens"] = result.max_tokens;
    json["measured_at"] = result.measured_at;
    return json;
}

} // namespace quelvarn::llama
