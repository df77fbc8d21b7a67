/*
 * Checks the load planner against a 32 GiB machine with 24 GiB available. plan_context_and_offload
 * picks a cache type, context length, layer offload and thread count from the model's file size,
 * its header facts and the machine, or refuses with an insufficient-memory error. Its plan then
 * passes through apply_plan_overrides for user settings, offload_notes for accelerator memory, and
 * retry_plan_after_failure after a failed start. Each of these recomputes the cache and total
 * bytes from the per-token and fixed cache bytes. The later tables push every stage to the 32- and
 * 64-bit limits, where sums and products must saturate instead of wrapping.
 */
#include <llama/load_plan.h>

#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/numbers.h>
#include <hardware/memory_budget.h>
#include <models/cache_geometry.h>
#include <test_support/temp_dir.h>

namespace quelvarn::llama {
namespace {

using hardware::HardwareProfile;
using Notes = std::vector<std::string>;
using core::kGiB;

// Eight physical cores, CPU only, normal pressure. Every expected budget below is derived from
// this machine under the Balanced policy, so the expected numbers depend on these values.
HardwareProfile calm_machine() {
    HardwareProfile hardware;
    hardware.os = "linux";
    hardware.arch = "x86_64";
    hardware.total_memory_bytes = 32 * kGiB;
    hardware.available_memory_bytes = 24 * kGiB;
    hardware.memory_pressure = hardware::MemoryPressure::Normal;
    hardware.cpu_cores_physical = 8;
    hardware.accelerators = {Accelerator::Cpu};
    return hardware;
}

// Dereferences the budget bytes, so it is only valid for machines whose available memory is known.
std::uint64_t budget_of(HardwareProfile const& hardware) {
    return *hardware::compute_memory_budget(hardware, MemoryPolicy::Balanced).bytes;
}

// 32 blocks, with 32 query heads sharing 8 key/value heads over a 4096-wide embedding, trained for
// 8192 tokens. The plans below report 33 total layers for these 32 blocks.
models::GgufFacts llama_facts() {
    models::GgufFacts facts;
    facts.architecture = "llama";
    facts.block_count = 32;
    facts.head_count = 32;
    facts.head_count_kv = 8;
    facts.embedding_length = 4096;
    facts.context_length = 8192;
    return facts;
}

// Per-token cache bytes at f16, computed by the same code the planner uses. The Eco profile's q8_0
// cache is expected to be exactly half of this.
std::uint64_t kv_of(models::GgufFacts const& facts) {
    return *models::kv_bytes_per_token(facts);
}

// file_bytes may be empty, to model a descriptor without a known size.
models::InstalledModel model_of(std::optional<std::uint64_t> file_bytes) {
    models::InstalledModel model;
    model.descriptor.id = "m";
    model.descriptor.file_size_bytes = file_bytes;
    return model;
}

// A model whose weights leave room for exactly `tokens` cache tokens of `per_token` bytes.
models::InstalledModel model_leaving(HardwareProfile const& hardware, std::uint64_t tokens, std::uint64_t per_token) {
    // Example: with budget B and margin M, asking for 3000 tokens at P bytes per token gives
    // weights of B − M − 3000·P, so the planner's fit comes out at exactly 3000 tokens.
    return model_of(budget_of(hardware) - kPlanMarginBytes - tokens * per_token);
}

// Plans also carry budget notes from the hardware layer. Keeping only the runtime notes makes the
// expected lists independent of those.
Notes runtime_notes(Notes const& notes) {
    Notes kept;
    for (auto const& note : notes)
        if (note.starts_with("runtime.note."))
            kept.push_back(note);
    return kept;
}

// Without header facts the cache size is unknown, so even Performance plans only 2048 tokens. The
// estimate is then the 1 GiB file plus 335544320 bytes (320 MiB) of margin, with no cache term.
TEST(PlanContextAndOffload, WithoutFactsPlansAtMost2048AndTheFileSize) {
    auto plan = plan_context_and_offload(model_of(kGiB), std::nullopt, calm_machine(), PerformanceProfile::Performance,
                                         MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(plan));
    EXPECT_EQ(runtime_notes(plan->notes), Notes{"runtime.note.unknown_architecture"});
    // The hardware budget notes come before the runtime notes in the list.
    EXPECT_EQ(plan->notes.front().substr(0, 16), "hardware.budget.");
    EXPECT_EQ(plan->context_length, 2048u);
    EXPECT_FALSE(plan->kv_cache_bytes);
    EXPECT_EQ(plan->estimated_total_bytes, kGiB + 335544320);
    EXPECT_EQ(plan->memory_budget_bytes, budget_of(calm_machine()));
    EXPECT_EQ(plan->kv_cache_type, "f16");
    // Performance gets six threads on eight physical cores; Eco further down gets three.
    EXPECT_EQ(plan->threads, 6u);
    EXPECT_EQ(plan->batch_size, 1024u);
    EXPECT_EQ(plan->ubatch_size, 256u);
    EXPECT_TRUE(plan->flash_attention);
}

// Eco quantises the cache to q8_0 whether or not the architecture is known, which halves the
// per-token bytes. Its context target is 2048 tokens.
TEST(PlanContextAndOffload, EcoAlwaysQuantisesTheCache) {
    auto const facts = llama_facts();
    auto plan = plan_context_and_offload(model_of(kGiB), facts, calm_machine(), PerformanceProfile::Eco,
                                         MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(plan));
    EXPECT_EQ(plan->kv_cache_type, "q8_0");
    EXPECT_EQ(plan->kv_bytes_per_token, kv_of(facts) / 2);
    EXPECT_EQ(runtime_notes(plan->notes), Notes{"runtime.note.kv_cache_quantised"});
    EXPECT_EQ(plan->context_length, 2048u);
    EXPECT_EQ(plan->kv_cache_bytes, kv_of(facts) / 2 * 2048);
    EXPECT_EQ(plan->estimated_total_bytes, kGiB + kv_of(facts) / 2 * 2048 + kPlanMarginBytes);
    // 32 blocks plus one gives 33 layers.
    EXPECT_EQ(plan->total_layers, 33u);
    EXPECT_EQ(plan->threads, 3u);

    auto unknown = plan_context_and_offload(model_of(kGiB), std::nullopt, calm_machine(), PerformanceProfile::Eco,
                                            MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(unknown));
    EXPECT_EQ(unknown->kv_cache_type, "q8_0");
    EXPECT_EQ(runtime_notes(unknown->notes),
              (Notes{"runtime.note.unknown_architecture", "runtime.note.kv_cache_quantised"}));
}

// Each case sizes the weights so that exactly fit_tokens fit at the profile's per-token bytes; the
// refusal text names the profile.
TEST(PlanContextAndOffload, ContextFromTheFit) {
    auto const facts = llama_facts();
    auto const kv = kv_of(facts);
    auto const hardware = calm_machine();
    struct Case {
        std::string name;
        PerformanceProfile profile;
        std::uint64_t fit_tokens; // at the profile's own per-token bytes
        bool accept_risk;
        std::optional<std::uint32_t> want_context; // none: refused
        std::string want_type;
        Notes want_notes;
    };
    // Balanced targets 4096 tokens. f16 fits only 3000 there, but q8_0 fits 6000, so the cache is
    // quantised. Eco fitting 700 drops to 512. A fit of 300 is below the 512 minimum: it is
    // refused, unless risk is accepted, which forces 512 anyway.
    Case const cases[] = {
        // f16 fits 3000 tokens, q8_0 6000: the quantised cache gives the whole target.
        {"quantised for context",
         PerformanceProfile::Balanced,
         3000,
         false,
         4096,
         "q8_0",
         {"runtime.note.kv_cache_quantised_for_context"}},
        {"plenty of room", PerformanceProfile::Balanced, 5000, false, 4096, "f16", {}},
        {"fit 700",
         PerformanceProfile::Eco,
         700,
         false,
         512,
         "q8_0",
         {"runtime.note.kv_cache_quantised", "runtime.note.context_reduced_for_memory"}},
        {"fit 300 refused", PerformanceProfile::Eco, 300, false, std::nullopt, "", {}},
        {"fit 300 forced",
         PerformanceProfile::Eco,
         300,
         true,
         512,
         "q8_0",
         {"runtime.note.kv_cache_quantised", "runtime.note.context_reduced_for_memory",
          "runtime.note.minimum_context_forced"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Eco always quantises, so its fit is measured at half the f16 bytes per token.
        auto const per_token = c.profile == PerformanceProfile::Eco ? kv / 2 : kv;
        auto plan = plan_context_and_offload(model_leaving(hardware, c.fit_tokens, per_token), facts, hardware,
                                             c.profile, MemoryPolicy::Balanced, c.accept_risk);
        if (!c.want_context) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error(), core::CoreError::insufficient_memory(
                                        "m cannot be given even a 512-token context within the eco profile's memory "
                                        "budget on this machine"));
            continue;
        }
        ASSERT_TRUE(is_ok(plan));
        EXPECT_EQ(plan->context_length, *c.want_context);
        EXPECT_EQ(plan->kv_cache_type, c.want_type);
        EXPECT_EQ(runtime_notes(plan->notes), c.want_notes);
    }
}

// Weights equal to the whole budget still need the margin on top. The refusal therefore quotes
// budget plus margin against the budget, both shifted right by 20 into MB.
TEST(PlanContextAndOffload, OverTheBudget) {
    auto const hardware = calm_machine();
    auto const budget = budget_of(hardware);
    auto const model = model_of(budget);
    auto refused = plan_context_and_offload(model, std::nullopt, hardware, PerformanceProfile::Balanced,
                                            MemoryPolicy::Balanced, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::InsufficientMemory);
    EXPECT_EQ(refused.error().text,
              fmt::format("m needs at least {} MB, but on this machine the balanced memory policy can offer only {} MB "
                          "right now",
                          (budget + kPlanMarginBytes) >> 20, budget >> 20));
    // Accepting the risk turns the refusal into a plan, with the over-budget note placed before
    // the architecture note.
    auto accepted = plan_context_and_offload(model, std::nullopt, hardware, PerformanceProfile::Balanced,
                                             MemoryPolicy::Balanced, true);
    ASSERT_TRUE(is_ok(accepted));
    EXPECT_EQ(runtime_notes(accepted->notes),
              (Notes{"runtime.note.over_budget_accepted", "runtime.note.unknown_architecture"}));
    // An unknown budget never refuses.
    auto unknown = hardware;
    unknown.available_memory_bytes.reset();
    auto planned = plan_context_and_offload(model, llama_facts(), unknown, PerformanceProfile::Balanced,
                                            MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(planned));
    // With no budget the full 4096-token Balanced target is planned, and no fit is recorded.
    EXPECT_EQ(planned->context_length, 4096u);
    EXPECT_FALSE(planned->memory_budget_bytes);
    EXPECT_FALSE(planned->fit_context);
}

// Metal offloads every layer, giving 65535 when the block count is unknown. CUDA without a known
// memory size falls back to CPU. Vulkan with 8 GiB offloads all 33 layers, and CPU offloads none.
TEST(PlanContextAndOffload, LayersAndMachineNotes) {
    auto facts = llama_facts();
    struct Case {
        std::string name;
        std::vector<Accelerator> accelerators;
        std::optional<std::uint64_t> gpu_memory;
        bool block_count_known;
        std::uint32_t want_layers;
        Notes want_notes;
    };
    Case const cases[] = {
        {"metal, unknown blocks",
         {Accelerator::Cpu, Accelerator::Metal},
         std::nullopt,
         false,
         65535,
         {"runtime.note.unknown_architecture", "runtime.note.metal_full_offload"}},
        {"metal", {Accelerator::Metal}, std::nullopt, true, 33, {"runtime.note.metal_full_offload"}},
        {"cuda without memory",
         {Accelerator::Cuda},
         std::nullopt,
         true,
         0,
         {"runtime.note.gpu_memory_unknown", "runtime.note.cpu_only_fallback"}},
        {"vulkan", {Accelerator::Vulkan}, 8 * kGiB, true, 33, {}},
        {"cpu", {Accelerator::Cpu}, 8 * kGiB, true, 0, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto hardware = calm_machine();
        hardware.accelerators = c.accelerators;
        hardware.gpu_memory_bytes = c.gpu_memory;
        auto case_facts = facts;
        if (!c.block_count_known)
            case_facts.block_count.reset();
        auto plan = plan_context_and_offload(model_of(kGiB), case_facts, hardware, PerformanceProfile::Balanced,
                                             MemoryPolicy::Balanced, false);
        ASSERT_TRUE(is_ok(plan));
        EXPECT_EQ(plan->gpu_layers, c.want_layers);
        EXPECT_EQ(runtime_notes(plan->notes), c.want_notes);
        // Without a known layer count nothing is offloaded differently.
        if (!c.block_count_known) {
            // Even a single byte of accelerator memory leaves the count at 65535.
            EXPECT_EQ(offload_notes(*plan, 1).gpu_layers, 65535u);
        }
    }

    auto hardware = calm_machine();
    // Battery at 40 percent and throttling only add notes; the Performance batch size stays at
    // 1024.
    hardware.power_source = hardware::PowerSource::battery(40);
    hardware.thermal = hardware::ThermalState::Throttled;
    auto plan = plan_context_and_offload(model_of(kGiB), facts, hardware, PerformanceProfile::Performance,
                                         MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(plan));
    EXPECT_EQ(runtime_notes(plan->notes), (Notes{"runtime.note.on_battery", "runtime.note.thermally_throttled"}));
    EXPECT_EQ(plan->batch_size, 1024u);
}

// A hand-built plan with 1000 bytes per token and 7 fixed cache bytes. Every cache size below is
// therefore 1000·context + 7, and every estimate adds 1 GiB of weights and the margin.
LoadPlan planned(std::uint32_t context, std::optional<std::uint32_t> fit) {
    LoadPlan plan;
    plan.context_length = context;
    plan.fit_context = fit;
    plan.threads = 6;
    plan.ubatch_size = 128;
    plan.gpu_layers = 33;
    plan.total_layers = 33;
    plan.model_file_bytes = kGiB;
    plan.kv_bytes_per_token = 1000;
    plan.fixed_cache_bytes = 7;
    plan.kv_cache_bytes = 1000ull * context + 7;
    plan.estimated_total_bytes = kGiB + *plan.kv_cache_bytes + kPlanMarginBytes;
    return plan;
}

TEST(ApplyPlanOverrides, Table) {
    struct Case {
        std::string name;
        LoadPlan plan;
        PlanOverrides overrides;
        std::uint32_t want_context;
        std::uint32_t want_threads;
        Notes want_notes;
    };
    // Context overrides round down to a multiple of 256 and are clamped to the fit: 100000 against
    // a fit of 6000 gives 5888 (23·256). 4200 rounds to 4096, the planned value, so only the clamp
    // note appears. 300 rises to the 512 minimum. With no fit, 100000 rounds to 99840 (390·256).
    // Threads stay between 1 and 256, and an override equal to the plan adds no note.
    Case const cases[] = {
        {"clamped to the fit",
         planned(4096, 6000),
         {100000, std::nullopt},
         5888,
         6,
         {"runtime.note.context_overridden", "runtime.note.override_clamped"}},
        {"same as planned", planned(4096, 6000), {4200, std::nullopt}, 4096, 6, {"runtime.note.override_clamped"}},
        {"raised to the minimum",
         planned(4096, 6000),
         {300, std::nullopt},
         512,
         6,
         {"runtime.note.context_overridden"}},
        {"no fit known",
         planned(2048, std::nullopt),
         {100000, std::nullopt},
         99840,
         6,
         {"runtime.note.context_overridden", "runtime.note.override_clamped"}},
        {"zero threads", planned(4096, 6000), {std::nullopt, 0}, 4096, 1, {"runtime.note.threads_overridden"}},
        {"too many threads", planned(4096, 6000), {std::nullopt, 1000}, 4096, 256, {"runtime.note.threads_overridden"}},
        {"same threads", planned(4096, 6000), {std::nullopt, 6}, 4096, 6, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = apply_plan_overrides(c.plan, c.overrides);
        EXPECT_EQ(plan.context_length, c.want_context);
        EXPECT_EQ(plan.threads, c.want_threads);
        EXPECT_EQ(plan.notes, c.want_notes);
        // Cache and total bytes are recomputed from the final context, and the micro-batch never
        // exceeds that context.
        EXPECT_EQ(plan.kv_cache_bytes, 1000ull * c.want_context + 7);
        EXPECT_EQ(plan.estimated_total_bytes, kGiB + 1000ull * c.want_context + 7 + kPlanMarginBytes);
        EXPECT_EQ(plan.ubatch_size, std::min<std::uint32_t>(128, c.want_context));
    }
}

TEST(OffloadNotes, LimitsTheLayersToTheMemory) {
    auto plan = planned(4096, 6000);
    plan.estimated_total_bytes = 10 * kGiB;
    plan.notes = {"runtime.note.metal_full_offload"};
    // 8 GiB of accelerator memory leaves 7 GiB: 7/10 of 33 layers, less one.
    auto limited = offload_notes(plan, 8 * kGiB);
    // 7/10 of 33 is 23.1, so 23 layers, less one gives 22. The partial-offload note replaces the
    // full-offload note rather than joining it.
    EXPECT_EQ(limited.gpu_layers, 22u);
    EXPECT_EQ(limited.notes, Notes{"runtime.note.accelerator_partial_offload"});
    // Shared memory with a budget below the usable accelerator memory: the budget limits.
    plan.unified_memory = true;
    plan.memory_budget_bytes = 5 * kGiB;
    limited = offload_notes(plan, 8 * kGiB);
    // 5/10 of 33 is 16.5, so 16, less one gives 15. The same 15 results with no accelerator memory
    // known at all, since the budget alone limits.
    EXPECT_EQ(limited.gpu_layers, 15u);
    EXPECT_EQ(limited.notes, Notes{"runtime.note.memory_partial_offload"});
    EXPECT_EQ(offload_notes(plan, std::nullopt).gpu_layers, 15u);
    // Too little for even one layer.
    limited = offload_notes(plan, kGiB);
    // 1 GiB of accelerator memory leaves nothing once the 1 GiB seen in the 8 GiB case is set
    // aside. No layer fits, so both the partial and the CPU-only notes appear.
    EXPECT_EQ(limited.gpu_layers, 0u);
    EXPECT_EQ(limited.notes, (Notes{"runtime.note.accelerator_partial_offload", "runtime.note.cpu_only_fallback"}));
    // Fits, or nothing to offload, or no limit known: unchanged.
    plan.unified_memory = false;
    EXPECT_EQ(offload_notes(plan, 64 * kGiB), plan);
    EXPECT_EQ(offload_notes(plan, std::nullopt), plan);
    plan.gpu_layers = 0;
    EXPECT_EQ(offload_notes(plan, kGiB), plan);
}

// Each retry halves the context, rounding down to a multiple of 256, until it reaches 512. The
// next retry drops the graphics layers to zero. After that no plan is returned, which ends the
// loop: 4096, 2048, 1024, 512, then 512 with 0 layers.
TEST(RetryPlanAfterFailure, HalvesTheContextThenDropsTheGraphicsLayers) {
    auto plan = std::optional<LoadPlan>(planned(4096, 6000));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;
    while ((plan = retry_plan_after_failure(*plan)))
        steps.emplace_back(plan->context_length, plan->gpu_layers);
    EXPECT_EQ(steps,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2048, 33}, {1024, 33}, {512, 33}, {512, 0}}));
    auto last = retry_plan_after_failure(planned(1024, std::nullopt));
    ASSERT_TRUE(last);
    // 1024 halves to 512, and the cache is recomputed as 1000·512 + 7.
    EXPECT_EQ(last->kv_cache_bytes, 1000ull * 512 + 7);
    auto again = retry_plan_after_failure(*last);
    // Notes accumulate across retries instead of being replaced.
    EXPECT_EQ(again->notes,
              (Notes{"runtime.note.context_reduced_after_failure", "runtime.note.gpu_disabled_after_failure"}));
    // An odd context rounds down to a multiple of 256.
    EXPECT_EQ(retry_plan_after_failure(planned(1792, std::nullopt))->context_length, 768u);
}

// The JSON keeps a fixed key order and writes a missing budget as null. The cache appears as
// 4096·1000 + 7 = 4096007.
TEST(LoadPlanJson, PublicViewInOrder) {
    auto plan = planned(4096, 6000);
    plan.notes = {"runtime.note.kv_cache_quantised"};
    plan.memory_budget_bytes.reset();
    EXPECT_EQ(core::dump_compact(load_plan_json(plan)),
              fmt::format(R"({{"context_length":4096,"gpu_layers":33,"threads":6,"accelerator":"cpu",)"
                          R"("kv_cache_bytes":4096007,"memory_budget_bytes":null,"estimated_total_bytes":{},)"
                          R"("notes":["runtime.note.kv_cache_quantised"]}})",
                          kGiB + 4096007 + kPlanMarginBytes));
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A header whose geometry saturates the per-token bytes: 2^32-1 blocks, embedding width 2^32-1, one head.
models::GgufFacts saturated_facts() {
    models::GgufFacts facts;
    facts.architecture = "llama";
    facts.block_count = kU32Max;
    facts.head_count = 1;
    facts.head_count_kv = 1;
    facts.embedding_length = kU32Max;
    return facts;
}

// (2^32-1) blocks of 2^22+1 cache elements: an odd half beyond 2^53, where a double rounds.
models::GgufFacts odd_half_facts() {
    auto facts = saturated_facts();
    facts.key_length = 1u << 21;
    facts.value_length = (1u << 21) + 1;
    return facts;
}

// Saturated or overflowing estimates are judged too large, never planned as small.
TEST(PlanContextAndOffload, AtAndBeyondTheLimitsOfSixtyFourBits) {
    // The per-token product saturates at u64 max instead of wrapping.
    ASSERT_EQ(kv_of(saturated_facts()), kU64Max);
    // (2^32−1) blocks times 2^21 + (2^21+1) = 2^22+1 key and value elements. f16 doubles this, and
    // Eco's halving must give back odd_half exactly, which a double beyond 2^53 would round.
    auto const odd_half = std::uint64_t{kU32Max} * ((1u << 22) + 1);
    ASSERT_EQ(kv_of(odd_half_facts()), 2 * odd_half);
    auto const unknown_budget = [] {
        auto hardware = calm_machine();
        hardware.available_memory_bytes.reset();
        return hardware;
    }();
    auto const too_small = [](std::string_view profile) {
        return fmt::format(
            "m cannot be given even a 512-token context within the {} profile's memory budget on this machine",
            profile);
    };
    auto const budget = budget_of(calm_machine());
    auto const over_budget = fmt::format(
        "m needs at least {} MB, but on this machine the balanced memory policy can offer only {} MB right now",
        kU64Max >> 20, budget >> 20);
    struct Case {
        std::string name;
        models::GgufFacts facts;
        std::uint64_t file_bytes;
        HardwareProfile hardware;
        PerformanceProfile profile;
        bool accept_risk;
        std::string refused; // empty: planned
        std::uint32_t want_context = 0;
        std::optional<std::uint64_t> want_per_token = std::nullopt;
        std::uint64_t want_estimate = kU64Max;
    };
    // With a saturated per-token figure, not even 512 tokens fit a known budget under any profile.
    // Accepting the risk forces 512 tokens with the estimate pinned at u64 max, and an unknown
    // budget plans the profile's target. Weights at u64 max, or near enough that adding the margin
    // and cache overflows, also pin the estimate at u64 max.
    Case const cases[] = {
        {"saturated, balanced", saturated_facts(), kGiB, calm_machine(), PerformanceProfile::Balanced, false,
         too_small("balanced")},
        {"saturated, eco", saturated_facts(), kGiB, calm_machine(), PerformanceProfile::Eco, false, too_small("eco")},
        {"saturated, performance", saturated_facts(), kGiB, calm_machine(), PerformanceProfile::Performance, false,
         too_small("performance")},
        {"saturated, risk accepted", saturated_facts(), kGiB, calm_machine(), PerformanceProfile::Balanced, true, "",
         512, kU64Max},
        {"saturated, eco, risk accepted", saturated_facts(), kGiB, calm_machine(), PerformanceProfile::Eco, true, "",
         512, kU64Max / 2},
        {"saturated, budget unknown", saturated_facts(), kGiB, unknown_budget, PerformanceProfile::Balanced, false, "",
         2048, kU64Max},
        {"odd half beyond 2^53, eco", odd_half_facts(), kGiB, unknown_budget, PerformanceProfile::Eco, false, "", 2048,
         odd_half},
        {"weights at u64 max", llama_facts(), kU64Max, calm_machine(), PerformanceProfile::Balanced, false,
         over_budget},
        {"weights at u64 max, risk accepted", llama_facts(), kU64Max, calm_machine(), PerformanceProfile::Balanced,
         true, "", 512, kv_of(llama_facts())},
        {"weights at u64 max, budget unknown", llama_facts(), kU64Max, unknown_budget, PerformanceProfile::Balanced,
         false, "", 4096, kv_of(llama_facts())},
        {"weights one below the margin's reach", llama_facts(), kU64Max - kPlanMarginBytes, unknown_budget,
         PerformanceProfile::Balanced, false, "", 4096, kv_of(llama_facts())},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_context_and_offload(model_of(c.file_bytes), c.facts, c.hardware, c.profile,
                                             MemoryPolicy::Balanced, c.accept_risk);
        if (!c.refused.empty()) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error(), core::CoreError::insufficient_memory(c.refused));
            continue;
        }
        ASSERT_TRUE(is_ok(plan));
        EXPECT_EQ(plan->context_length, c.want_context);
        EXPECT_EQ(plan->kv_bytes_per_token, c.want_per_token);
        EXPECT_EQ(plan->estimated_total_bytes, c.want_estimate);
        // What the memory verdict and the fit classes then make of the estimate.
        auto const verdict = hardware::classify_fit(plan->estimated_total_bytes, c.hardware, MemoryPolicy::Balanced);
        // A saturated estimate must read as too large wherever a budget exists, and as unknown
        // where none does.
        EXPECT_EQ(verdict, plan->memory_budget_bytes ? hardware::FitVerdict::TooLarge : hardware::FitVerdict::Unknown);
    }
}

TEST(LoadPlanAdjustments, SaturatedCacheBytesStaySaturated) {
    auto hardware = calm_machine();
    hardware.available_memory_bytes.reset(); // no fit, so the override is not clamped
    auto plan = plan_context_and_offload(model_of(kGiB), saturated_facts(), hardware, PerformanceProfile::Balanced,
                                         MemoryPolicy::Balanced, false);
    ASSERT_TRUE(is_ok(plan));
    // The block count plus one saturates at 2^32−1 rather than wrapping to zero.
    EXPECT_EQ(plan->kv_cache_bytes, kU64Max);
    EXPECT_EQ(plan->total_layers, kU32Max);

    auto overridden = apply_plan_overrides(*plan, {kU32Max, kU32Max});
    // With no fit to clamp it, 2^32−1 rounds down to a multiple of 256 and threads cap at 256. The
    // bytes stay saturated through the recomputation.
    EXPECT_EQ(overridden.context_length, kU32Max / 256 * 256);
    EXPECT_EQ(overridden.threads, 256u);
    EXPECT_EQ(overridden.kv_cache_bytes, kU64Max);
    EXPECT_EQ(overridden.estimated_total_bytes, kU64Max);

    auto retried = retry_plan_after_failure(overridden);
    ASSERT_TRUE(retried);
    // Halving and rounding the context still leaves the cache at u64 max.
    EXPECT_EQ(retried->context_length, kU32Max / 2 / 256 * 256);
    EXPECT_EQ(retried->kv_cache_bytes, kU64Max);

    // Every layer would go to the graphics processor; 7 GiB of u64-max bytes is not even one of them.
    auto offloaded = *plan;
    offloaded.gpu_layers = kU32Max;
    offloaded.notes.clear();
    offloaded = offload_notes(offloaded, 8 * kGiB);
    // With no layer fitting, the count drops to 0 and the CPU-only note follows the
    // partial-offload note.
    EXPECT_EQ(offloaded.gpu_layers, 0u);
    EXPECT_EQ(offloaded.notes, (Notes{"runtime.note.accelerator_partial_offload", "runtime.note.cpu_only_fallback"}));
}

// Balanced keeps all 2^32−1 performance cores. Eco takes half rounded up, 2^31, which is kU32Max/2
// + 1, and the test expects that value rather than a wrapped one.
TEST(PlanContextAndOffload, ThreadsAtTheLimitOfThirtyTwoBits) {
    auto hardware = calm_machine();
    hardware.cpu_cores_performance = kU32Max;
    hardware.cpu_cores_efficiency = 0;
    for (auto [profile, want] :
         {std::pair{PerformanceProfile::Balanced, kU32Max}, std::pair{PerformanceProfile::Eco, kU32Max / 2 + 1}}) {
        auto plan =
            plan_context_and_offload(model_of(kGiB), llama_facts(), hardware, profile, MemoryPolicy::Balanced, false);
        ASSERT_TRUE(is_ok(plan));
        EXPECT_EQ(plan->threads, want);
    }
}

// Eight cores give six threads, but a process held to two processors (taskset, a container's cpuset
// or quota) gets no more than two.
TEST(PlanContextAndOffload, ThreadsNeverExceedTheUsableProcessors) {
    struct Case {
        std::optional<std::uint32_t> usable;
        PerformanceProfile profile;
        std::uint32_t want;
    };
    // The usable count caps the threads. Two usable gives 2 for Performance and Balanced, while
    // Eco halves that to 1. Eight usable, or an unknown count, leaves Balanced at 6.
    Case const cases[] = {
        {2, PerformanceProfile::Performance, 2}, {2, PerformanceProfile::Balanced, 2},
        {2, PerformanceProfile::Eco, 1},         {1, PerformanceProfile::Performance, 1},
        {8, PerformanceProfile::Balanced, 6},    {{}, PerformanceProfile::Balanced, 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.usable) + " " + std::string(core::performance_profile_text(c.profile)));
        auto hardware = calm_machine();
        hardware.cpu_cores_usable = c.usable;
        auto plan =
            plan_context_and_offload(model_of(kGiB), llama_facts(), hardware, c.profile, MemoryPolicy::Balanced, false);
        ASSERT_TRUE(is_ok(plan));
        EXPECT_EQ(plan->threads, c.want);
    }
}

// planned_needs measures from the 4096-token target, not the cut 2048, and again at 512 tokens.
// Base and cache needs stay empty until the file size is known.
TEST(PlannedNeeds, BaseAndCacheForTheTargetAndFor512Tokens) {
    constexpr std::uint64_t kMargin = 335'544'320;
    LoadPlan plan;
    plan.target_context = 4096;
    plan.context_length = 2048; // cut for memory; the needs use the target
    EXPECT_EQ(planned_needs(plan), (PlannedNeeds{std::nullopt, std::nullopt, 4096, 512}));

    plan.model_file_bytes = 1000;
    plan.fixed_cache_bytes = 24;
    // 1000 file bytes plus 24 fixed cache bytes is 1024, plus the 335544320-byte margin. Both
    // needs are equal while no per-token bytes exist.
    EXPECT_EQ(planned_needs(plan), (PlannedNeeds{1024 + kMargin, 1024 + kMargin, 4096, 512}));

    plan.kv_bytes_per_token = 10;
    // 10 bytes per token adds 40960 at 4096 tokens and 5120 at 512.
    EXPECT_EQ(planned_needs(plan), (PlannedNeeds{1024 + kMargin + 40'960, 1024 + kMargin + 5'120, 4096, 512}));

    plan.kv_bytes_per_token = kU64Max / 1000;
    plan.model_file_bytes = kU64Max - 1;
    // The products and the sum overflow, so both needs saturate at u64 max.
    EXPECT_EQ(planned_needs(plan), (PlannedNeeds{kU64Max, kU64Max, 4096, 512}));
}

} // namespace
} // namespace quelvarn::llama
