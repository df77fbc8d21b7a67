/*
 * Builds the two longer texts of the hardware family: a five-section memory account and a tiered
 * model recommendation. memory_account takes its own fresh profile from measure_with_paging. It
 * asks the runtime for the current policy, the backend's resident bytes and, when a model id is
 * given, a load plan's estimated total. It then hands profile, policy and resident bytes to
 * compute_memory_budget. That one budget feeds reported_section, computed_section, the reasons
 * list and verdict_section in turn, so every section describes the same measurement.
 * recommendations instead works from a snapshot the caller passes in and renders each tier through
 * tier_text and reason_sentence.
 */
#include "memory_account.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <hardware/hardware_meter.h>
#include <hardware/memory_budget.h>
#include <llama/runtime.h>
#include <models/catalog.h>
#include <models/recommendations.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/hardware_family.h>

#include "hardware_texts.h"

namespace quelvarn::desktop::cli {

namespace {

// Binary megabyte of 1 048 576 bytes; the integer divisions by it below truncate, so 1.5 MiB
// prints as 1.
constexpr std::uint64_t kMegabyte = 1024 * 1024;

// Two readings half a second apart on a meter of our own, so the paging rates come from this run
// even when the process has measured only once before.
hardware::HardwareProfile measure_with_paging() {
    hardware::HardwareMeter meter;
    (void)meter.measure();
    // The first reading is thrown away; it only gives the meter a previous sample to compare the
    // second one against.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Only this second profile is returned, and its paging field is what section 1 prints as
    // paging right now.
    return meter.measure();
}

// Mixes two sources: total, available, free, reclaimable and pressure come from the budget's
// breakdown, while wired, compressed and swap come straight from the fresh profile.
std::string reported_section(hardware::HardwareProfile const& fresh, hardware::MemoryBudget const& budget) {
    auto const& breakdown = budget.breakdown;
    return fmt::format("--- 1. what the operating system reported ---\n"
                       "total              {}\navailable          {}\nof which free      {}\nof which reclaim   {}\n"
                       "wired              {}\ncompressed         {}\nswap accumulated   {} of {}\n"
                       "paging right now   {}\nkernel pressure    {}\n",
                       format_megabytes(breakdown.total_bytes), format_megabytes(breakdown.available_bytes),
                       format_megabytes(breakdown.free_bytes), format_megabytes(breakdown.reclaimable_bytes),
                       format_megabytes(fresh.wired_memory_bytes), format_megabytes(fresh.compressed_memory_bytes),
                       format_megabytes(fresh.swap_used_bytes), format_megabytes(fresh.swap_total_bytes),
                       paging_text(fresh.paging), pressure_variant_name(breakdown.memory_pressure));
}

// The labels lay the figures out as available plus recoverable minus reserve equals usable, times
// situation equals budget. Each value is read from the breakdown and nothing is recomputed here.
std::string computed_section(hardware::MemoryPolicy policy, hardware::MemoryBudget const& budget) {
    auto const& breakdown = budget.breakdown;
    // The reserve is divided by kMegabyte directly, so it prints as a bare truncated number before
    // the literal MB, unlike the other rows that go through format_megabytes; the situation factor
    // prints with two decimals, e.g. 0.75.
    return fmt::format("\n--- 2. what Quelvarn computed ---\n"
                       "policy             {}\navailable          {}\n+ recoverable      {}  (the running model, if "
                       "unloaded)\n- system reserve   {} MB  (the only reserve)\n= usable           {}\n"
                       "x situation        {:.2f}  (worse of kernel pressure and measured paging)\n"
                       "= budget           {}\nbudget when calm   {}\ncapped by share    {}\n",
                       core::memory_policy_text(policy), format_megabytes(breakdown.available_bytes),
                       format_megabytes(breakdown.recoverable_bytes), breakdown.system_reserve_bytes / kMegabyte,
                       format_megabytes(breakdown.usable_bytes), breakdown.situation_factor,
                       format_megabytes(budget.bytes), format_megabytes(breakdown.bytes_if_calm),
                       bool_text(breakdown.capped_by_total_share));
}

std::string verdict_section(std::string const& model_id, std::optional<std::uint64_t> need,
                            hardware::MemoryBudget const& budget) {
    // Stays at cannot be judged when either the need or the budget is missing, for example when
    // plan_load failed for the model.
    std::string_view verdict = "cannot be judged";
    // Only a strictly larger need fails: a need of 4096 MB against a budget of 4096 MB counts as
    // fits.
    if (need && budget.bytes)
        verdict = *need > *budget.bytes ? "does not fit under this policy right now" : "fits";
    auto text = fmt::format("\n--- 4. the verdict for this model ---\nmodel              {}\nneeds              {}\n"
                            "budget             {}\nverdict            {}\n",
                            model_id, format_megabytes(need), format_megabytes(budget.bytes), verdict);
    auto const calm = budget.breakdown.bytes_if_calm;
    // The note needs a known calm figure and a need above the present budget (a missing budget
    // counts as 0) but within the calm one. With need 6 GB, budget 4 GB and calm 8 GB the note is
    // printed; with calm 5 GB it is not.
    if (need && calm && budget.bytes.value_or(0) < *need && *need <= *calm)
        text += "note               it would fit on a calm machine: the obstacle is the present state, not the "
                "hardware\n";
    return text;
}

// Maps the five known reason keys to fixed sentences by linear search. Any other key is returned
// unchanged, so an unlisted key shows up raw rather than vanishing. The returned view may point
// into key itself and is then valid only as long as the caller's string.
std::string_view reason_sentence(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSentences = {{
        {"models.why.fast", "The smallest model that fits: quickest to load, least memory."},
        {"models.why.balanced", "The best compromise this machine can hold comfortably."},
        {"models.why.quality", "The most capable model that still fits with room to spare."},
        {"models.why.only_one_fits", "Only one model fits right now, so all three tiers name it."},
        {"models.why.nothing_fits", "Too little memory is free right now for any model to fit comfortably. Small "
                                    "models can still be loaded; closing other apps gives them more room."},
    }};
    for (auto const& [known, sentence] : kSentences)
        if (known == key)
            return sentence;
    return key;
}

std::string tier_text(models::ModelRecommendation const& tier, std::vector<models::ModelDescriptor> const& catalog) {
    std::string model = "nothing fits";
    // An id not found in the catalog leaves the text nothing fits; for a found entry a missing
    // file size or memory need prints as 0 MB.
    auto entry = std::ranges::find_if(catalog, [&](auto const& descriptor) { return descriptor.id == tier.model_id; });
    if (entry != catalog.end())
        model = fmt::format("{} ({} MB, needs {} MB, languages {})", entry->name,
                            entry->file_size_bytes.value_or(0) / kMegabyte,
                            entry->min_memory_bytes.value_or(0) / kMegabyte, fmt::join(entry->languages, "/"));
    std::vector<std::string_view> sentences;
    for (auto const& key : tier.reasons)
        sentences.push_back(reason_sentence(key));
    // The tier name is left-aligned in 10 columns and the sentences are indented 11 spaces so they
    // start under the model text; sentences are joined by single spaces.
    return fmt::format("\n{:<10} {}\n           {}", models::recommendation_tier_name(tier.tier), model,
                       fmt::join(sentences, " "));
}

} // namespace

core::Result<std::string> recommendations(CliContext& context, hardware::HardwareProfile const& snapshot,
                                          storage::AppSettings const& settings) {
    auto const policy = context.runtime->current_memory_policy();
    // The header budget comes from the caller's snapshot and policy only, without the backend
    // resident bytes that memory_account passes.
    auto text = fmt::format(
        "profile {}  policy {}  budget {}\n", core::performance_profile_text(settings.performance_profile),
        core::memory_policy_text(policy), format_megabytes(hardware::compute_memory_budget(snapshot, policy).bytes));
    // The same catalog goes to recommend_models and to tier_text, so each recommended id is looked
    // up in the list it was chosen from.
    auto const catalog = models::builtin_catalog();
    for (auto const& tier : models::recommend_models(catalog, snapshot, policy))
        text += tier_text(tier, catalog);
    return text;
}

core::Result<std::string> memory_account(CliContext& context, std::optional<std::string> const& model_id) {
    auto& runtime = *context.runtime;
    // Blocks for about half a second while the meter takes its two readings.
    auto fresh = measure_with_paging();
    std::optional<std::uint64_t> need;
    // plan_load is asked with true as its second argument; a failed plan leaves need empty instead
    // of failing the account, and the verdict then says cannot be judged.
    if (model_id)
        if (auto plan = runtime.plan_load(*model_id, true))
            need = plan->estimated_total_bytes;
    auto const policy = runtime.current_memory_policy();
    // The same resident reading feeds both the budget and section 5.
    auto const resident = runtime.backend_resident_bytes();
    auto const budget = hardware::compute_memory_budget(fresh, policy, resident);

    auto text = reported_section(fresh, budget) + computed_section(policy, budget);
    text += "\n--- 3. reserves and reductions applied ---\n";
    // Section 3 is one indented line per budget reason and may be empty.
    for (auto const& reason : budget.reasons)
        text += fmt::format("  {}\n", reason);
    // Section 4 appears only when a model id was given; without one the numbering jumps from 3 to
    // 5.
    if (model_id)
        text += verdict_section(*model_id, need, budget);
    text += "\n--- 5. what unloading the running model would free ---\n";
    // An absent reading and a zero reading both count as nothing loaded; a nonzero one prints in
    // whole truncated MB.
    if (resident && *resident != 0)
        text += fmt::format("recoverable        {} MB  (measured from the live process)\n", *resident / kMegabyte);
    else
        text += "nothing is loaded, so there is nothing to recover\n";
    return text;
}

} // namespace quelvarn::desktop::cli
