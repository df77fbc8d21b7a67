#pragma once
// How a model is started on this machine: context, cache type, graphics layers, threads, batch sizes
// and the memory it will cost, with its explanation as message keys. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <llama/server.h>
#include <models/gguf_reader.h>
#include <models/model_records.h>
#include <storage/settings.h>

namespace quelvarn::llama {

using core::MemoryPolicy;
using core::PerformanceProfile;
using hardware::Accelerator;

inline constexpr std::uint64_t kPlanMarginBytes = 320ull << 20;
inline constexpr std::uint32_t kMinimumContext = 512;
// The context taken when nothing tells a model's own: neither its file nor its catalogue entry, nor
// the running server.
inline constexpr std::uint32_t kFallbackContextLength = 2048;
// 65535 graphics layers mean "all" when the layer count is unknown.
inline constexpr std::uint32_t kAllLayers = 65535;

// The user's overrides applied to every plan.
struct PlanOverrides {
    std::optional<std::uint32_t> context_length_override;
    std::optional<std::uint32_t> threads_override;
    bool operator==(PlanOverrides const&) const = default;
};

struct LoadPlan {
    std::uint32_t context_length = 0;
    std::uint32_t gpu_layers = 0;
    std::uint32_t threads = 1;
    Accelerator accelerator = Accelerator::Cpu;
    std::optional<std::uint64_t> kv_cache_bytes; // fixed cache bytes included
    std::optional<std::uint64_t> memory_budget_bytes;
    std::optional<std::uint64_t> estimated_total_bytes;
    std::vector<std::string> notes; // hardware.budget.* then runtime.note.* keys
    std::optional<std::uint64_t> model_file_bytes;
    std::optional<std::uint64_t> kv_bytes_per_token; // after the cache-type choice
    std::uint64_t fixed_cache_bytes = 0;
    std::optional<std::uint32_t> fit_context;
    std::optional<std::uint32_t> total_layers;
    std::string kv_cache_type = "f16"; // or "q8_0"
    std::uint32_t batch_size = 512;
    std::uint32_t ubatch_size = 128;
    std::uint32_t target_context = 0;
    bool flash_attention = true;
    bool unified_memory = false;
    PerformanceProfile performance_profile = PerformanceProfile::Balanced;

    bool operator==(LoadPlan const&) const = default;
};

// InsufficientMemory when the model does not fit the budget or cannot get a 512-token context, unless
// the risk is accepted (then the plan carries a note instead).
[[nodiscard]] core::Result<LoadPlan> plan_context_and_offload(models::InstalledModel const& model,
                                                              std::optional<models::GgufFacts> const& facts,
                                                              hardware::HardwareProfile const& hardware,
                                                              PerformanceProfile profile, MemoryPolicy policy,
                                                              bool accept_risk);

LoadPlan apply_plan_overrides(LoadPlan plan, PlanOverrides const& overrides);

// Fewer graphics layers when the plan would not fit the accelerator's (or the shared) memory.
LoadPlan offload_notes(LoadPlan plan, std::optional<std::uint64_t> accelerator_memory);

// A smaller plan after a failed start: half the context (down to 512), then no graphics layers; none
// when nothing smaller is left.
std::optional<LoadPlan> retry_plan_after_failure(LoadPlan const& plan);

// 256 or more rounds down to a multiple of 256; smaller values stay.
std::uint32_t round_to_256(std::uint32_t value);

// The options the server is started with.
ServerPlan server_plan(LoadPlan const& plan);

// The memory needs a plan implies, as the model list and the command line's assessment judge them:
// base = model file + fixed cache + 320 MiB; needed = base + the cache for the plan's target context,
// reduced = base + the cache for 512 tokens; all saturating. Without a file size both needs are
// absent; without a per-token cache figure both are the base.
struct PlannedNeeds {
    std::optional<std::uint64_t> planned_need_bytes;
    std::optional<std::uint64_t> reduced_need_bytes;
    std::uint32_t planned_context_length = 0; // the target before any cut for memory
    std::uint32_t reduced_context_length = kMinimumContext;
    bool operator==(PlannedNeeds const&) const = default;
};

PlannedNeeds planned_needs(LoadPlan const& plan);

// The public view: context_length, gpu_layers, threads, accelerator, kv_cache_bytes,
// memory_budget_bytes, estimated_total_bytes, notes.
core::OrderedJson load_plan_json(LoadPlan const& plan);

} // namespace quelvarn::llama
