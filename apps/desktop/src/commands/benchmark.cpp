/*
 * Measures one answer from the model that is already loaded and reports it both as a record and as
 * JSON. benchmark_loaded_model needs a Ready runtime and a running server's load plan. It sends
 * the fixed benchmark prompt with fixed sampling settings and samples resident memory at three
 * points: before generation, after every sixteenth token, and after generation. It keeps the
 * largest reading. The finished record mixes fields from the Ready model, the load plan and the
 * generation stats. run_benchmark_command reads maxTokens when the command arrives and runs the
 * measurement later, when the blocking body is called with the app state.
 */
#include <desktop/commands/benchmark.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include <core/ids.h>
#include <hardware/hardware_profile.h>
#include <llama/generation.h>
#include <llama/model_loading.h>
#include <storage/settings.h>

#include <desktop/state/app_state.h>

namespace quelvarn::desktop::commands {

namespace {

using core::CoreError;

// A copy of the running server's load plan; none when no server runs or the state lock is broken.
std::optional<llama::LoadPlan> running_plan(llama::InferenceRuntime& runtime) {
    auto state = runtime.state.lock();
    if (!state)
        return std::nullopt;
    // The state is a variant, and only the Running alternative with a non-null model carries a
    // plan, so every other state yields none.
    auto const* running = std::get_if<llama::model_state::Running>(&**state);
    if (!running || !running->model)
        return std::nullopt;
    return running->model->plan;
}

// The status writes "direct_ml"; the benchmark names it without the underscore.
std::string benchmark_accelerator_name(llama::Accelerator accelerator) {
    std::string name(hardware::accelerator_name(accelerator));
    // std::erase drops every underscore, not only the first one.
    std::erase(name, '_');
    return name;
}

// An empty sample leaves the peak untouched, and the first real sample seeds it. Example: with an
// empty peak, a sample of 100 gives 100, and a later 80 keeps 100.
void keep_larger(std::optional<std::uint64_t>& peak, std::optional<std::uint64_t> sample) {
    if (sample)
        peak = peak ? std::max(*peak, *sample) : *sample;
}

// An empty optional still writes its key, holding a default-constructed JSON value instead of a
// number.
template <typename T> core::OrderedJson optional_json(std::optional<T> const& value) {
    return value ? core::OrderedJson(*value) : core::OrderedJson();
}

} // namespace

// Example: none gives 96, 4 is raised to 16, 2000 is lowered to 512, and 200 stays 200.
std::uint32_t benchmark_answer_length(std::optional<std::uint32_t> max_tokens) {
    return max_tokens ? std::clamp<std::uint32_t>(*max_tokens, 16, 512) : 96;
}

// The wait for the first token is left out, so this is the writing speed only. Example: 50 tokens,
// total 2500 ms and first token at 500 ms give 50 / 2.0 s = 25. There is no rate when no tokens
// came or when total_ms does not exceed first_token_ms, which keeps the divisor positive.
std::optional<double> tokens_per_second(llama::GenerationStats const& stats) {
    if (stats.total_ms <= stats.first_token_ms || stats.completion_tokens == 0)
        return std::nullopt;
    return static_cast<double>(stats.completion_tokens) /
           (static_cast<double>(stats.total_ms - stats.first_token_ms) / 1000.0);
}

core::Result<BenchmarkResult> benchmark_loaded_model(llama::InferenceRuntime& runtime,
                                                     std::optional<std::uint32_t> max_tokens,
                                                     ResidentSampler const& sample) {
    auto status = llama::runtime_status(runtime);
    auto const* ready = std::get_if<llama::runtime_state::Ready>(&status);
    // Only a Ready status passes; every other status is refused before any request is built.
    if (!ready)
        return core::fail(CoreError::runtime("load a model before measuring it"));
    auto const answer_length = benchmark_answer_length(max_tokens);
    // Profile, batch size and KV cache type come from this plan; the remaining configuration
    // fields come from the Ready model.
    auto plan = running_plan(runtime);
    if (!plan)
        return core::fail(CoreError::runtime("the loaded model's configuration is unavailable"));
    auto const& loaded = ready->model;
    // The message uses conversation id benchmark and timestamp 0; TRY returns the failure from
    // this function if the message cannot be made.
    auto message = TRY(core::new_chat_message("benchmark", core::Role::User, kBenchmarkPrompt, 0));

    llama::GenerationRequest request;
    request.request_id = fmt::format("benchmark-{}", loaded.pid);
    request.model_id = loaded.model_id;
    request.messages.push_back(std::move(message));
    request.options.temperature = 0.0F;
    request.options.top_p = 0.95F;
    request.options.repeat_penalty = 1.1F;
    request.options.max_tokens = answer_length;

    // A caller's sampler is used when it holds a callable; otherwise the runtime's
    // backend_resident_bytes is read.
    auto const read_resident =
        sample ? sample : ResidentSampler([&runtime] { return llama::backend_resident_bytes(runtime); });
    std::optional<std::uint64_t> peak;
    keep_larger(peak, read_resident());
    std::uint64_t tokens = 0;
    // Only Token events advance the count, so readings happen at tokens 16, 32, 48 and so on;
    // other events never sample.
    auto stats = TRY(llama::generate(runtime, std::move(request), [&](llama::GenerationEvent const& event) {
        if (std::holds_alternative<llama::generation_event::Token>(event.body) && ++tokens % 16 == 0)
            keep_larger(peak, read_resident());
    }));
    // A last reading after generation catches a peak near the end, even when fewer than 16 tokens
    // were written.
    keep_larger(peak, read_resident());

    // measured_at is stamped after generation, and max_tokens records the clamped limit, not the
    // caller's raw value.
    return BenchmarkResult{
        loaded.model_id,
        loaded.backend,
        std::string(storage::performance_profile_text(plan->performance_profile)),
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

// Every field is written in the record's order; the two optional measurements keep their keys even
// when empty.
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
    json["tokens_per_second"] = optional_json(result.tokens_per_second);
    json["peak_resident_bytes"] = optional_json(result.peak_resident_bytes);
    json["prompt"] = result.prompt;
    json["max_tokens"] = result.max_tokens;
    json["measured_at"] = result.measured_at;
    return json;
}

ArgResult<BlockingBody> run_benchmark_command(ArgReader const& args) {
    // An invalid maxTokens fails here, before any body exists.
    auto max_tokens = TRY(args.optional_u32("maxTokens"));
    return [max_tokens](state::AppState& state, state::DesktopApp&) {
        auto runtime = state.runtime;
        // The two-argument call leaves the sampler to its declared default; the result or its
        // error is turned into the answer by answer_from.
        return answer_from(benchmark_loaded_model(*runtime, max_tokens), benchmark_result_json);
    };
}

} // namespace quelvarn::desktop::commands
