/*
 * Runs the hardware subcommands: a report on the machine, memory, power and planned settings, a
 * memory account, recommendations, a comparison of what each performance profile would plan for
 * one model, and a benchmark. cli_hardware takes a hardware snapshot and loads the stored settings
 * before it dispatches, so a settings failure stops every subcommand. It passes both to the
 * subcommands together as a HardwareRun. report gathers the measured hardware and the backend
 * facts into ReportFacts, and hardware_report_text turns those into sectioned lines. profiles
 * switches the runtime's performance profile for each plan and puts the stored profile back
 * afterwards.
 */
#include <desktop/cli/hardware_family.h>

#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/text.h>
#include <hardware/machine_rules.h>
#include <hardware/memory_budget.h>
#include <llama/benchmark.h>
#include <llama/capabilities.h>
#include <llama/hardware_report.h>
#include <llama/runtime.h>
#include <storage/settings.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>

#include "hardware_texts.h"
#include "memory_account.h"

namespace quelvarn::desktop::cli {

namespace {

using Args = std::vector<std::string>;

// An unknown count prints as "?", the same mark the report uses for any missing count.
std::string count_text(std::optional<std::uint32_t> count) {
    return count ? std::to_string(*count) : std::string("?");
}

// What sets the usable cores: the cgroup's CPU quota when it allows no more, else the affinity mask.
std::string usable_cores_text(hardware::HardwareProfile const& hw) {
    // The quota wording is used only when the quota's processor count equals the usable cores. The
    // fraction printed is quota_us over period_us, so 150000 over 100000 prints "1.50 processors".
    auto const& quota = hw.cpu_quota;
    if (quota && hw.cpu_cores_usable && quota->processors() == *hw.cpu_cores_usable)
        return fmt::format("{} (the CPU quota of this process's cgroup, {:.2f} processors)", *hw.cpu_cores_usable,
                           static_cast<double>(quota->quota_us) / static_cast<double>(quota->period_us));
    return fmt::format("{} (the processors this process may run on)", count_text(hw.cpu_cores_usable));
}

// An empty list prints the given placeholder word instead of an empty string.
std::string joined_or(std::vector<std::string> const& keys, std::string_view none) {
    return keys.empty() ? std::string(none) : fmt::format("{}", fmt::join(keys, ", "));
}

std::string accelerators_text(std::vector<hardware::Accelerator> const& accelerators) {
    std::vector<std::string_view> names;
    for (auto accelerator : accelerators)
        names.push_back(accelerator_variant_name(accelerator));
    return fmt::format("{}", fmt::join(names, ", "));
}

// The stored settings with the runtime's facts, read before every subcommand.
struct HardwareRun {
    CliContext& context;
    hardware::HardwareProfile snapshot;
    storage::AppSettings settings;
};

core::Result<std::string> report(HardwareRun const& run) {
    auto& runtime = *run.context.runtime;
    // The report is assembled with the stored profile, not with whatever profile the runtime
    // currently holds.
    auto const measured = llama::assemble_hardware_report(runtime, run.settings.performance_profile);
    // The backend fields keep these placeholders when the runtime has no backend program.
    ReportFacts facts{
        .hardware = measured.hardware,
        .budget = measured.budget,
        .profile = std::string(core::performance_profile_text(measured.profile)),
        .threads = measured.recommended_threads,
        .backend = "none found",
        .backend_options = "unknown",
    };
    if (auto const program = runtime.program()) {
        auto const capabilities = runtime.capabilities();
        facts.backend = program->version;
        // When capabilities are unavailable, the option count prints as 0.
        facts.backend_options = std::to_string(capabilities ? llama::backend_flag_count(*capabilities) : 0);
    }
    return hardware_report_text(facts);
}

// A refused plan prints as a single "refused:" line. Other plans use fixed-width columns so the
// three profile rows line up, and any notes go on an indented line below.
std::string plan_line(core::Result<llama::LoadPlan> const& plan) {
    if (!plan)
        return fmt::format("refused: {}", plan.error().display());
    auto line =
        fmt::format("context {:>5}  gpu layers {:>3}  threads {:>2}  batch {:>4}  kv {:<5}  budget {:>7}  "
                    "estimated {:>7}",
                    plan->context_length, plan->gpu_layers, plan->threads, plan->batch_size, plan->kv_cache_type,
                    format_megabytes(plan->memory_budget_bytes), format_megabytes(plan->estimated_total_bytes));
    if (!plan->notes.empty())
        line += fmt::format("\n             notes: {}", fmt::join(plan->notes, ", "));
    return line;
}

core::Result<std::string> profiles(HardwareRun const& run, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a model id"));
    auto& runtime = *run.context.runtime;
    auto text = fmt::format("what each profile would do with {}:\n", id);
    constexpr std::array kEveryProfile = {core::PerformanceProfile::Eco, core::PerformanceProfile::Balanced,
                                          core::PerformanceProfile::Performance};
    for (auto profile : kEveryProfile) {
        // plan_load reads the runtime's current profile, so the profile is set before each plan.
        runtime.set_performance_profile(profile);
        text += fmt::format("\n{:<12} {}", core::performance_profile_text(profile), plan_line(runtime.plan_load(id)));
    }
    // Restores the stored profile after all three plans; nothing in the loop returns early, so
    // this line is always reached.
    runtime.set_performance_profile(run.settings.performance_profile);
    return text;
}

// A missing or unreadable maximum counts as none, so the benchmark's default applies.
std::optional<std::uint32_t> max_tokens_arg(Args const& args) {
    // args[0] is the subcommand word and args[1] the model id, so the maximum, when given, is
    // args[2].
    if (args.size() < 3)
        return std::nullopt;
    std::string_view text = args[2];
    // A leading '+' is accepted, so "+256" gives 256.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    // At most 10 digits are allowed, so stoull can never overflow. A 10-digit value above the
    // uint32 range, such as 4294967296, is rejected by the next check instead.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    auto value = std::stoull(std::string(text));
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

core::Result<std::string> benchmark(HardwareRun const& run, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a model id"));
    auto& runtime = *run.context.runtime;
    // The model is loaded for the benchmark and released again before the result is returned.
    TRY_VOID(runtime.start_model(id, false));
    auto result = TRY(llama::benchmark_loaded_model(runtime, max_tokens_arg(args)));
    // Indented by two spaces; the replace handler substitutes invalid UTF-8 in the result instead
    // of throwing.
    auto json = llama::benchmark_result_json(result).dump(2, ' ', false, core::OrderedJson::error_handler_t::replace);
    TRY_VOID(runtime.release_model());
    return fmt::format("--- measured ---\n{}", json);
}

} // namespace

std::string paging_text(hardware::PagingRates const& rates) {
    // A rate needs all four values; a single reading leaves them empty, and then no rate is
    // printed.
    if (!rates.pageouts_per_sec || !rates.swapouts_per_sec || !rates.interval_secs || !rates.page_size_bytes)
        return "not measured (one reading gives no rate)";
    // Converts the page size to MB. For example, 4096-byte pages at 256 page-outs per second come
    // to 1.0 MB/s.
    auto const page_megabytes = static_cast<double>(*rates.page_size_bytes) / (1024.0 * 1024.0);
    return fmt::format("{} — {:.1f} MB/s swapped out, {:.1f} MB/s paged out, over {:.1f}s",
                       paging_variant_name(hardware::classify_paging(rates)), *rates.swapouts_per_sec * page_megabytes,
                       *rates.pageouts_per_sec * page_megabytes, *rates.interval_secs);
}

std::string hardware_report_text(ReportFacts const& facts) {
    auto const& hw = facts.hardware;
    auto const& budget = facts.budget;
    // The empty strings become blank lines between sections once the lines are joined with
    // newlines.
    std::vector<std::string> const lines = {
        "--- machine ---",
        fmt::format("os              {} {}", hw.os, hw.os_version.value_or("?")),
        fmt::format("arch            {}", hw.arch),
        fmt::format("cpu             {}", hw.cpu_brand.value_or("unknown")),
        fmt::format("cores           {} physical ({} performance + {} efficiency)", count_text(hw.cpu_cores_physical),
                    count_text(hw.cpu_cores_performance), count_text(hw.cpu_cores_efficiency)),
        fmt::format("usable cores    {}", usable_cores_text(hw)),
        fmt::format("gpu             {}{}", hw.gpu_name.value_or("unknown"),
                    hw.gpu_cores ? fmt::format(" ({} cores)", *hw.gpu_cores) : std::string()),
        fmt::format("unified memory  {}", bool_text(hw.unified_memory)),
        fmt::format("acceleration    {}", accelerators_text(hw.accelerators)),
        "",
        "--- memory ---",
        fmt::format("total           {}", format_megabytes(hw.total_memory_bytes)),
        fmt::format("available       {}", format_megabytes(hw.available_memory_bytes)),
        fmt::format("free            {}", format_megabytes(hw.free_memory_bytes)),
        fmt::format("reclaimable     {}", format_megabytes(hw.reclaimable_memory_bytes)),
        fmt::format("wired           {}", format_megabytes(hw.wired_memory_bytes)),
        fmt::format("compressed      {}", format_megabytes(hw.compressed_memory_bytes)),
        fmt::format("swap            {} of {} (accumulated, not a rate)", format_megabytes(hw.swap_used_bytes),
                    format_megabytes(hw.swap_total_bytes)),
        fmt::format("paging now      {}", paging_text(hw.paging)),
        fmt::format("pressure        {}", pressure_variant_name(hw.memory_pressure)),
        fmt::format("free disk       {}", format_megabytes(hw.free_disk_bytes)),
        "",
        "--- power ---",
        fmt::format("power source    {}", power_source_text(hw.power_source)),
        fmt::format("thermal         {}", thermal_variant_name(hw.thermal)),
        "",
        "--- what Quelvarn would do ---",
        fmt::format("profile         {}", facts.profile),
        fmt::format("memory budget   {} (basis {})", format_megabytes(budget.bytes), basis_variant_name(budget.basis)),
        fmt::format("threads         {}", facts.threads),
        fmt::format("backend         {}", facts.backend),
        fmt::format("backend options {}", facts.backend_options),
        fmt::format("budget notes    {}", joined_or(budget.reasons, "none")),
    };
    return fmt::format("{}", fmt::join(lines, "\n"));
}

core::Result<std::string> cli_hardware(CliContext& context, Args const& args) {
    // The snapshot is taken before the settings are loaded, and every subcommand sees this same
    // snapshot.
    auto snapshot = context.runtime->hardware_snapshot();
    auto settings = TRY(context.settings->load());
    HardwareRun const run{context, std::move(snapshot), std::move(settings)};
    // With no arguments, the command shows the report.
    auto const word = args.empty() ? std::string("report") : args.front();
    if (word == "report")
        return report(run);
    if (word == "memory" || word == "diagnose")
        return memory_account(context, args.size() > 1 && !args[1].empty() ? std::optional(args[1]) : std::nullopt);
    if (word == "recommend")
        return recommendations(context, run.snapshot, run.settings);
    if (word == "profiles")
        return profiles(run, args);
    if (word == "benchmark")
        return benchmark(run, args);
    // Only an excerpt of the unknown word goes into the usage failure message.
    return core::fail(usage_failure(fmt::format("unknown hardware command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
