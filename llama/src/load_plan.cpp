/*
 * Turns an installed model, its GGUF facts and a hardware profile into a LoadPlan: context length,
 * KV cache type and size, GPU layers, threads and batch sizes, plus note keys that explain each
 * choice. plan_context_and_offload builds the first plan against the memory budget.
 * apply_plan_overrides then applies user context and thread overrides, and offload_notes caps GPU
 * layers by accelerator or shared memory. retry_plan_after_failure shrinks a plan whose server
 * would not start, and server_plan, load_plan_json and planned_needs read a finished plan. Most
 * byte arithmetic saturates, so huge sizes pin at the maximum instead of wrapping.
 */
#include <llama/load_plan.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <core/numbers.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <models/cache_geometry.h>

namespace quelvarn::llama {

namespace {

// Caps token counts so that a fit can later be cast to uint32 without loss.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

using core::saturating_add;
using core::saturating_mul;
using core::saturating_sub;
using core::saturating_u32;

// Appends even when the key is already present; callers that must not repeat a note check has_note
// first.
void add_note(std::vector<std::string>& notes, std::string_view key) {
    notes.emplace_back(key);
}

bool has_note(std::vector<std::string> const& notes, std::string_view key) {
    return std::find(notes.begin(), notes.end(), key) != notes.end();
}

// The list sets the order of preference: the first of Metal, Cuda, Vulkan and DirectMl that the
// hardware reports wins, and with none of them the plan is CPU-only.
Accelerator choose_accelerator(hardware::HardwareProfile const& hardware) {
    for (auto wanted : {Accelerator::Metal, Accelerator::Cuda, Accelerator::Vulkan, Accelerator::DirectMl})
        if (std::find(hardware.accelerators.begin(), hardware.accelerators.end(), wanted) !=
            hardware.accelerators.end())
            return wanted;
    return Accelerator::Cpu;
}

std::uint32_t profile_context_cap(PerformanceProfile profile) {
    switch (profile) {
    case PerformanceProfile::Eco:
        return 2048;
    case PerformanceProfile::Balanced:
        return 4096;
    case PerformanceProfile::Performance:
        return 8192;
    }
    // Reached only for a value outside the three enumerators.
    return 4096;
}

// There is no fallback case, so a profile value outside the enumerators leaves both sizes as they
// were.
void set_batch_sizes(LoadPlan& plan) {
    switch (plan.performance_profile) {
    case PerformanceProfile::Eco:
        plan.batch_size = 256, plan.ubatch_size = 64;
        return;
    case PerformanceProfile::Balanced:
        plan.batch_size = 512, plan.ubatch_size = 128;
        return;
    case PerformanceProfile::Performance:
        plan.batch_size = 1024, plan.ubatch_size = 256;
        return;
    }
}

std::string_view profile_name(PerformanceProfile profile) {
    return core::performance_profile_text(profile);
}

// Needs plan.accelerator and plan.total_layers set first. CPU offloads nothing; Metal takes every
// layer, or kAllLayers when the count is unknown; the other accelerators offload all layers only
// when GPU memory is known and the layer count is known and nonzero, and otherwise fall back to
// CPU with notes.
std::uint32_t plan_layers(LoadPlan& plan, hardware::HardwareProfile const& hardware) {
    switch (plan.accelerator) {
    case Accelerator::Cpu:
        return 0;
    case Accelerator::Metal:
        add_note(plan.notes, "runtime.note.metal_full_offload");
        return plan.total_layers.value_or(kAllLayers);
    case Accelerator::Cuda:
    case Accelerator::Vulkan:
    case Accelerator::DirectMl:
        break;
    }
    if (!hardware.gpu_memory_bytes) {
        add_note(plan.notes, "runtime.note.gpu_memory_unknown");
        add_note(plan.notes, "runtime.note.cpu_only_fallback");
        return 0;
    }
    if (plan.total_layers && *plan.total_layers != 0)
        return *plan.total_layers;
    add_note(plan.notes, "runtime.note.cpu_only_fallback");
    return 0;
}

// Eco halves the count, a half rounding up (away from zero).
std::uint32_t plan_threads(hardware::HardwareProfile const& hardware, PerformanceProfile profile) {
    std::uint64_t const count = hardware::recommend_thread_count(hardware);
    auto const scaled = profile == PerformanceProfile::Eco ? (count + 1) / 2 : count;
    // With a recommended count of 7, Eco gives (7 + 1) / 2 = 4; a count of 0 still yields 1
    // thread.
    return std::max<std::uint32_t>(1, saturating_u32(scaled));
}

// What the cache costs per token and how many tokens fit, after the cache-type choice.
struct CacheChoice {
    // Per-token cache bytes after the cache-type choice; empty when the architecture gives no
    // per-token size.
    std::optional<std::uint64_t> kv_eff;
    // Tokens that fit in the room left by the budget; empty when the per-token size is unknown or
    // zero or there is no budget.
    std::optional<std::uint64_t> fit;
};

// Eco always takes q8_0 at half the per-token size. Other profiles start at f16 and switch to q8_0
// only when the f16 fit falls short of the target and halving fits more tokens. Example: room 512
// MiB and 256 KiB per token fit 2048 tokens, short of a 4096 target; at 128 KiB, 4096 tokens fit,
// so q8_0 is chosen.
CacheChoice choose_cache(LoadPlan& plan, std::optional<std::uint64_t> kv, std::optional<std::uint64_t> budget,
                         std::uint64_t need) {
    CacheChoice choice;
    std::uint64_t room = 0;
    bool const eco = plan.performance_profile == PerformanceProfile::Eco;
    if (kv) {
        // Integer halving: a saturated per-token size must stay huge, and a double cannot hold it.
        choice.kv_eff = eco ? *kv / 2 : *kv;
        if (*choice.kv_eff != 0 && budget) {
            // When need plus margin exceeds the budget (an over-budget load the user accepted),
            // the room saturates to 0 and so does the fit.
            room = saturating_sub(saturating_sub(*budget, need), kPlanMarginBytes);
            choice.fit = std::min(room / *choice.kv_eff, kU32Max);
        }
    }
    if (eco) {
        add_note(plan.notes, "runtime.note.kv_cache_quantised");
        plan.kv_cache_type = "q8_0";
        return choice;
    }
    plan.kv_cache_type = "f16";
    // A fit is set only when kv is, so dereferencing kv below is sound.
    if (choice.fit && *choice.fit < plan.target_context) {
        auto const half = *kv / 2;
        if (half != 0) {
            auto const fit2 = std::min(room / half, kU32Max);
            if (fit2 > *choice.fit) {
                choice.fit = fit2;
                choice.kv_eff = half;
                add_note(plan.notes, "runtime.note.kv_cache_quantised_for_context");
                plan.kv_cache_type = "q8_0";
            }
        }
    }
    return choice;
}

// The reported need includes the planning margin; shifting right by 20 turns bytes into whole MB,
// truncating.
core::CoreError over_budget(std::string_view id, std::uint64_t need, MemoryPolicy policy, std::uint64_t budget) {
    return core::CoreError::insufficient_memory(
        fmt::format("{} needs at least {} MB, but on this machine the {} memory policy can offer only {} MB right now",
                    id, saturating_add(need, kPlanMarginBytes) >> 20, core::memory_policy_text(policy), budget >> 20));
}

// Scales the cache to another context as per-token bytes times tokens plus the fixed state. If
// either the per-token size or the current cache size is unknown, the current cache size is
// returned unchanged, which may be empty.
std::optional<std::uint64_t> kv_cache_bytes_at(LoadPlan const& plan, std::uint32_t context) {
    if (!plan.kv_bytes_per_token || !plan.kv_cache_bytes)
        return plan.kv_cache_bytes;
    return saturating_add(saturating_mul(*plan.kv_bytes_per_token, context), plan.fixed_cache_bytes);
}

} // namespace

// Rounds down to a multiple of 256 but keeps values under 256: 1000 becomes 768, and 200 stays
// 200.
std::uint32_t round_to_256(std::uint32_t value) {
    return value >= 256 ? value / 256 * 256 : value;
}

core::Result<LoadPlan> plan_context_and_offload(models::InstalledModel const& model,
                                                std::optional<models::GgufFacts> const& facts,
                                                hardware::HardwareProfile const& hardware, PerformanceProfile profile,
                                                MemoryPolicy policy, bool accept_risk) {
    auto const& descriptor = model.descriptor;
    LoadPlan plan;
    plan.performance_profile = profile;
    plan.accelerator = choose_accelerator(hardware);
    plan.fixed_cache_bytes = facts ? models::fixed_state_bytes(*facts) : 0;
    plan.model_file_bytes = descriptor.file_size_bytes;
    auto const weights = descriptor.file_size_bytes.value_or(0);
    // An unknown file size counts as 0 bytes of weights here.
    auto const need = saturating_add(weights, plan.fixed_cache_bytes);

    auto const budget = hardware::compute_memory_budget(hardware, policy);
    plan.notes = budget.reasons;
    plan.memory_budget_bytes = budget.bytes;
    // With no known budget there is nothing to refuse; when accept_risk is set, the refusal
    // becomes a note and planning carries on.
    if (budget.bytes && saturating_add(need, kPlanMarginBytes) > *budget.bytes) {
        if (!accept_risk)
            return core::fail(over_budget(descriptor.id, need, policy, *budget.bytes));
        add_note(plan.notes, "runtime.note.over_budget_accepted");
    }

    // The GGUF header's trained context wins, then the descriptor's, then kFallbackContextLength.
    auto const trained = (facts ? facts->context_length : std::nullopt)
                             .or_else([&] { return descriptor.context_length; })
                             .value_or(kFallbackContextLength);
    plan.target_context = std::min(profile_context_cap(profile), trained);

    auto const kv = facts ? models::kv_bytes_per_token(*facts) : std::nullopt;
    if (!kv)
        add_note(plan.notes, "runtime.note.unknown_architecture");
    // Must run after target_context is set, since the f16-to-q8_0 switch compares the fit against
    // it.
    auto const cache = choose_cache(plan, kv, budget.bytes, need);

    std::uint32_t context = 0;
    // Example: a target of 4096 with a fit of 3000 tokens gives 3000, which rounds to 2816 and
    // adds the reduced-context note. Without a fit, a known per-token size keeps the target, and
    // an unknown one is held to the fallback length.
    if (cache.fit) {
        context = *cache.fit >= plan.target_context ? plan.target_context : static_cast<std::uint32_t>(*cache.fit);
        if (*cache.fit < plan.target_context)
            add_note(plan.notes, "runtime.note.context_reduced_for_memory");
    } else {
        context = kv ? plan.target_context : std::min(plan.target_context, kFallbackContextLength);
    }
    context = round_to_256(context);
    // Refused unless the user accepted the risk, in which case the minimum is forced even though
    // it may not fit.
    if (context < kMinimumContext) {
        if (!accept_risk)
            return core::fail(core::CoreError::insufficient_memory(
                fmt::format("{} cannot be given even a {}-token context within the {} profile's memory budget on "
                            "this machine",
                            descriptor.id, kMinimumContext, profile_name(profile))));
        context = kMinimumContext;
        add_note(plan.notes, "runtime.note.minimum_context_forced");
    }
    plan.context_length = context;
    plan.kv_bytes_per_token = cache.kv_eff;
    // When kv is known, kv_eff was set from it, so dereferencing it is sound.
    if (kv)
        plan.kv_cache_bytes = saturating_add(saturating_mul(*cache.kv_eff, context), plan.fixed_cache_bytes);
    // With an unknown architecture the estimate is weights plus fixed state plus margin, with no
    // per-token cache.
    plan.estimated_total_bytes =
        saturating_add(kv ? saturating_add(weights, *plan.kv_cache_bytes) : need, kPlanMarginBytes);

    // Widened to 64 bits so the + 1 cannot wrap before it is saturated into uint32.
    if (facts && facts->block_count)
        plan.total_layers = saturating_u32(std::uint64_t{*facts->block_count} + 1);
    // Comes after total_layers and accelerator are set, which plan_layers reads.
    plan.gpu_layers = plan_layers(plan, hardware);
    plan.threads = plan_threads(hardware, profile);
    set_batch_sizes(plan);
    if (profile == PerformanceProfile::Performance &&
        hardware.power_source.kind == hardware::PowerSource::Kind::Battery)
        add_note(plan.notes, "runtime.note.on_battery");
    if (hardware.thermal == hardware::ThermalState::Throttled)
        add_note(plan.notes, "runtime.note.thermally_throttled");
    if (cache.fit)
        plan.fit_context = round_to_256(static_cast<std::uint32_t>(*cache.fit));
    // Rounded only here, after the unrounded target was used in the cache choice and context
    // comparisons; planned_needs reads this rounded value.
    plan.target_context = round_to_256(plan.target_context);
    plan.flash_attention = true;
    plan.unified_memory = hardware.unified_memory;
    return plan;
}

LoadPlan apply_plan_overrides(LoadPlan plan, PlanOverrides const& overrides) {
    if (auto const wanted = overrides.context_length_override) {
        // Example: a fit of 3072 and a requested 8000 give 3072; the result is then rounded down
        // to 256 and raised to at least kMinimumContext.
        auto value = plan.fit_context ? std::min(*plan.fit_context, *wanted) : *wanted;
        value = std::max(round_to_256(value), kMinimumContext);
        if (value != plan.context_length) {
            // The cache size and total estimate are rescaled only when both the per-token and the
            // cache sizes are known; otherwise they stay as planned.
            if (plan.kv_bytes_per_token && plan.kv_cache_bytes) {
                plan.kv_cache_bytes = kv_cache_bytes_at(plan, value);
                plan.estimated_total_bytes = saturating_add(
                    saturating_add(*plan.kv_cache_bytes, plan.model_file_bytes.value_or(0)), kPlanMarginBytes);
            }
            plan.context_length = value;
            // The micro-batch may not exceed the new context.
            plan.ubatch_size = std::min(plan.ubatch_size, value);
            add_note(plan.notes, "runtime.note.context_overridden");
        }
        // Also fires when rounding alone lowered the request, such as 1000 to 768, even if the
        // context did not change.
        if (value < *wanted)
            add_note(plan.notes, "runtime.note.override_clamped");
    }
    if (auto const wanted = overrides.threads_override) {
        // 0 becomes 1, and any request above 256 is held at 256.
        auto const threads = *wanted == 0 ? 1 : std::min<std::uint32_t>(*wanted, 256);
        if (threads != plan.threads) {
            plan.threads = threads;
            add_note(plan.notes, "runtime.note.threads_overridden");
        }
    }
    return plan;
}

// Acts only on a plan with an estimate, a nonzero layer count and some GPU layers. The limit is
// the accelerator memory less a reserve; with unified memory, a smaller memory budget replaces it.
// Without accelerator memory, only a unified-memory budget limits, and otherwise the plan is
// returned as it is.
LoadPlan offload_notes(LoadPlan plan, std::optional<std::uint64_t> accelerator_memory) {
    if (!plan.estimated_total_bytes || !plan.total_layers || *plan.total_layers == 0 || plan.gpu_layers == 0)
        return plan;
    bool const shared_limit = plan.memory_budget_bytes && plan.unified_memory;
    std::uint64_t limit = 0;
    std::string_view note;
    if (accelerator_memory) {
        auto const usable =
            saturating_sub(*accelerator_memory, std::max<std::uint64_t>(*accelerator_memory / 8, 1ull << 30));
        bool const memory_limited = shared_limit && *plan.memory_budget_bytes < usable;
        limit = memory_limited ? *plan.memory_budget_bytes : usable;
        note = memory_limited ? "runtime.note.memory_partial_offload" : "runtime.note.accelerator_partial_offload";
    } else if (shared_limit) {
        limit = *plan.memory_budget_bytes;
        note = "runtime.note.memory_partial_offload";
    } else {
        return plan;
    }
    if (*plan.estimated_total_bytes <= limit)
        return plan;
    // The product is taken in 128 bits so limit times layers cannot overflow. Example: a 6 GiB
    // limit, 33 layers and a 12 GiB estimate give a share of 16, so 15 layers go to the GPU.
    auto const share = static_cast<unsigned __int128>(limit) * *plan.total_layers / *plan.estimated_total_bytes;
    auto const layers = share > 0 ? static_cast<std::uint64_t>(share) - 1 : 0;
    plan.gpu_layers = static_cast<std::uint32_t>(std::min<std::uint64_t>(*plan.total_layers, layers));
    // The plan no longer offloads every layer, so the full-offload note no longer holds.
    std::erase(plan.notes, "runtime.note.metal_full_offload");
    add_note(plan.notes, note);
    if (plan.gpu_layers == 0)
        add_note(plan.notes, "runtime.note.cpu_only_fallback");
    return plan;
}

// Each call shrinks one step: the context halves, rounding down to 256 but not below
// kMinimumContext (4096, then 2048, and so on). Once the context is at the minimum, the GPU is
// turned off, and after that nothing is left to try.
std::optional<LoadPlan> retry_plan_after_failure(LoadPlan const& failed) {
    auto plan = failed;
    if (plan.context_length > kMinimumContext) {
        auto const context = std::max(plan.context_length / 2 / 256 * 256, kMinimumContext);
        plan.ubatch_size = std::min(plan.ubatch_size, context);
        plan.kv_cache_bytes = kv_cache_bytes_at(plan, context);
        plan.context_length = context;
        // Repeated retries add this note only once.
        if (!has_note(plan.notes, "runtime.note.context_reduced_after_failure"))
            add_note(plan.notes, "runtime.note.context_reduced_after_failure");
        return plan;
    }
    if (plan.gpu_layers != 0) {
        plan.gpu_layers = 0;
        add_note(plan.notes, "runtime.note.gpu_disabled_after_failure");
        return plan;
    }
    return std::nullopt;
}

// A braced list fills ServerPlan by declaration order, so this order must follow the struct's
// fields.
ServerPlan server_plan(LoadPlan const& plan) {
    return {plan.context_length, plan.gpu_layers,      plan.threads,      plan.batch_size,
            plan.ubatch_size,    plan.flash_attention, plan.kv_cache_type};
}

core::OrderedJson load_plan_json(LoadPlan const& plan) {
    core::OrderedJson json = core::OrderedJson::object();
    json["context_length"] = plan.context_length;
    json["gpu_layers"] = plan.gpu_layers;
    json["threads"] = plan.threads;
    json["accelerator"] = hardware::accelerator_name(plan.accelerator);
    json["kv_cache_bytes"] = core::json_or_null(plan.kv_cache_bytes);
    json["memory_budget_bytes"] = core::json_or_null(plan.memory_budget_bytes);
    json["estimated_total_bytes"] = core::json_or_null(plan.estimated_total_bytes);
    json["notes"] = plan.notes;
    return json;
}

PlannedNeeds planned_needs(LoadPlan const& plan) {
    PlannedNeeds needs;
    needs.planned_context_length = plan.target_context;
    // Without a file size, only the context length is reported.
    if (!plan.model_file_bytes)
        return needs;
    auto const base = saturating_add(saturating_add(*plan.model_file_bytes, plan.fixed_cache_bytes), kPlanMarginBytes);
    auto const per_token = plan.kv_bytes_per_token.value_or(0);
    // Needs at the target context and at the minimum context share one base of weights, fixed
    // state and margin; an unknown per-token size counts as 0.
    needs.planned_need_bytes = saturating_add(base, saturating_mul(per_token, plan.target_context));
    needs.reduced_need_bytes = saturating_add(base, saturating_mul(per_token, kMinimumContext));
    return needs;
}

} // namespace quelvarn::llama
