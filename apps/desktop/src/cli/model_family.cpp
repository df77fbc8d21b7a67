/*
 * Implements the model subcommands of the command line. cli_model matches the first argument as a
 * command word and dispatches to catalog, assess, list, plan, download, inspect, import, verify or
 * delete. Each helper returns the text to print or a core failure. catalog and assess combine a
 * fresh hardware measurement, the runtime's current memory policy and the models installed under
 * context.paths.models. assess also merges in installed models missing from the built-in catalog
 * and asks the runtime for their load plans. download streams progress to stderr through
 * DownloadProgressPrinter, whose end_line runs before a failure is returned so the message starts
 * on a fresh line.
 */
#include <desktop/cli/model_family.h>

#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/profiles.h>
#include <core/text.h>
#include <hardware/hardware_meter.h>
#include <hardware/memory_budget.h>
#include <llama/capabilities.h>
#include <llama/model_cards.h>
#include <llama/runtime.h>
#include <models/catalog.h>
#include <models/checksum.h>
#include <models/download_jobs.h>
#include <models/fit_assessment.h>
#include <models/gguf_inspection.h>
#include <models/link_inspection.h>
#include <models/model_import.h>
#include <models/model_store.h>
#include <models/recommendations.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>

namespace quelvarn::desktop::cli {

namespace {

using Args = std::vector<std::string>;
using core::CoreError;

// A 20-bit shift gives whole binary megabytes, truncated: 3 145 727 bytes gives 2.
constexpr std::uint64_t megabytes(std::uint64_t bytes) {
    return bytes >> 20;
}

// One lowercase word per verdict for the catalog column; Unknown and any value outside the listed
// cases fall through to unknown.
std::string_view fit_word(hardware::FitVerdict verdict) {
    switch (verdict) {
    case hardware::FitVerdict::Good:
        return "good";
    case hardware::FitVerdict::Tight:
        return "tight";
    case hardware::FitVerdict::TooLarge:
        return "toolarge";
    case hardware::FitVerdict::Unknown:
        break;
    }
    return "unknown";
}

// Spells each variant by its enumerator name for the assess table; Unknown and any unlisted value
// become Unknown.
std::string_view compatibility_variant_name(models::ModelCompatibility compatibility) {
    using C = models::ModelCompatibility;
    switch (compatibility) {
    case C::Recommended:
        return "Recommended";
    case C::Compatible:
        return "Compatible";
    case C::Limited:
        return "Limited";
    case C::ReducedContext:
        return "ReducedContext";
    case C::MemoryPressure:
        return "MemoryPressure";
    case C::TooLarge:
        return "TooLarge";
    case C::UnsupportedArchitecture:
        return "UnsupportedArchitecture";
    case C::Unknown:
        break;
    }
    return "Unknown";
}

// Names where an estimate came from, as the source column of assess shows it; unlisted values
// become Unknown.
std::string_view source_variant_name(hardware::EstimateSource source) {
    switch (source) {
    case hardware::EstimateSource::Measured:
        return "Measured";
    case hardware::EstimateSource::Planned:
        return "Planned";
    case hardware::EstimateSource::Catalog:
        return "Catalog";
    case hardware::EstimateSource::Unknown:
        break;
    }
    return "Unknown";
}

// Turns a missing catalog entry into a not_found failure quoting the id through core::excerpt;
// download uses it to refuse ids outside the built-in catalog.
core::Result<models::ModelDescriptor> catalog_model(std::string_view id) {
    auto entry = models::find_catalog_entry(id);
    if (!entry)
        return core::fail(CoreError::not_found(fmt::format("model {} is not in the catalog", core::excerpt(id))));
    return std::move(*entry);
}

std::string model_list_line(models::ModelDescriptor const& entry, hardware::HardwareProfile const& hardware,
                            core::MemoryPolicy policy, bool installed, bool recommended) {
    // Fixed columns: id left-aligned in 34, file size right-aligned in 7, need right-aligned in 6,
    // fit word left-aligned in 12, then the tags. Missing sizes print as 0, while classify_fit
    // receives the optional need itself.
    return fmt::format("{:<34} {:>7} MB  needs {:>6} MB  {:<12}{}{}", entry.id,
                       megabytes(entry.file_size_bytes.value_or(0)), megabytes(entry.min_memory_bytes.value_or(0)),
                       fit_word(hardware::classify_fit(entry.min_memory_bytes, hardware, policy)),
                       installed ? " [installed]" : "", recommended ? " [recommended]" : "");
}

core::Result<std::string> catalog(CliContext& context) {
    auto const hardware = hardware::measure_hardware();
    auto const policy = context.runtime->current_memory_policy();
    auto const entries = models::builtin_catalog();
    // The pick uses the same entries, hardware and policy as the lines, so the recommended tag
    // goes on the line whose id equals it, and on no line when nothing is picked.
    auto const pick = models::pick_recommended_model(entries, hardware, policy);
    std::vector<std::string> lines;
    for (auto const& entry : entries)
        lines.push_back(model_list_line(entry, hardware, policy,
                                        models::is_model_installed(context.paths.models, entry.id),
                                        pick && pick->id == entry.id));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string_view verification_word(models::InstalledModel const& model) {
    // Damage outranks verification: a damaged model reads DAMAGED even when verified is set.
    if (model.damaged)
        return "DAMAGED";
    return model.verified ? "verified" : "UNVERIFIED";
}

core::Result<std::string> list(CliContext& context) {
    // A failure to read the models folder propagates; an empty result gives a sentence instead of
    // an empty string.
    auto const installed = TRY(models::list_installed(context.paths.models));
    if (installed.empty())
        return std::string("no models installed");
    std::vector<std::string> lines;
    for (auto const& model : installed)
        lines.push_back(fmt::format("{:<34} {:>7} MB  {}  {}", one_line(model.descriptor.id),
                                    megabytes(model.descriptor.file_size_bytes.value_or(0)), verification_word(model),
                                    one_line(model.path)));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string context_text(models::ModelAssessment const& assessment) {
    if (!assessment.planned_context_length)
        return "not planned";
    auto const planned = *assessment.planned_context_length;
    // The reduced length is shown only when strictly smaller than the planned one: planned 8192
    // with reduced 4096 gives 8192 (or 4096 if short of memory), while a reduced 8192 prints just
    // 8192.
    if (assessment.reduced_context_length && *assessment.reduced_context_length < planned)
        return fmt::format("{} (or {} if short of memory)", planned, *assessment.reduced_context_length);
    return std::to_string(planned);
}

core::Result<std::string> assess(CliContext& context, Args const& args) {
    std::optional<std::string> wanted;
    // An optional second argument narrows the table to one id and also turns on that model's
    // reason lines.
    if (args.size() > 1)
        wanted = args[1];
    auto& runtime = *context.runtime;
    auto const hardware = hardware::measure_hardware();
    auto const policy = runtime.current_memory_policy();
    auto candidates = models::builtin_catalog();
    auto const installed = TRY(models::list_installed(context.paths.models));
    auto const resident = runtime.backend_resident_bytes();
    // The header budget leaves out the resident bytes, which listing_assessment receives
    // separately for each row.
    auto const budget = hardware::compute_memory_budget(hardware, policy);

    // Installed models absent from the built-in catalog are appended after it, so they still get
    // rows.
    for (auto const& model : installed)
        if (std::ranges::none_of(candidates, [&](auto const& entry) { return entry.id == model.descriptor.id; }))
            candidates.push_back(model.descriptor);

    auto text = fmt::format("policy {}  budget {}  loaded model holds {}\n\n", core::memory_policy_text(policy),
                            format_megabytes(budget.bytes), format_megabytes(resident));
    text += fmt::format("{:<32} {:<24} {:>8} {:>9} {:>8}  context\n", "model", "state", "needs", "source", "loadable");
    for (auto const& candidate : candidates) {
        // A wanted id that matches no candidate yields only the header and the column titles.
        if (wanted && candidate.id != *wanted)
            continue;
        std::optional<llama::LoadPlan> plan;
        bool const is_installed =
            std::ranges::any_of(installed, [&](auto const& model) { return model.descriptor.id == candidate.id; });
        // Only installed models are given a load plan; others, and installed ones whose plan
        // fails, are assessed with an empty plan.
        if (is_installed)
            if (auto planned = runtime.plan_load(candidate.id, true))
                plan = std::move(*planned);
        auto const assessment = llama::listing_assessment(candidate, plan, hardware, policy, resident);
        auto const compatibility = assessment.compatibility;
        // Loadable is false only for UnsupportedArchitecture; every other state, TooLarge
        // included, prints as loadable.
        text += fmt::format(
            "{:<32} {:<24} {:>8} {:>9} {:>8}  {}\n", candidate.id, compatibility_variant_name(compatibility),
            format_megabytes(assessment.required_bytes), source_variant_name(assessment.estimate_source),
            bool_text(compatibility != models::ModelCompatibility::UnsupportedArchitecture), context_text(assessment));
        if (wanted)
            for (auto const& reason : assessment.reasons)
                text += fmt::format("    {}\n", reason);
    }
    return text;
}

core::Result<std::string> plan(CliContext& context, Args const& args) {
    auto const id = TRY(required_arg(args, 1, "a model id"));
    // Unlike assess, this calls plan_load with the id alone and propagates its failure; empty
    // notes print as none.
    auto const made = TRY(context.runtime->plan_load(id));
    return fmt::format("model        {}\ncontext      {} tokens\ngpu layers   {}\nthreads      {}\naccelerator  {}\n"
                       "kv cache     {}\nbudget       {}\nestimated    {}\nnotes        {}",
                       id, made.context_length, made.gpu_layers, made.threads,
                       accelerator_variant_name(made.accelerator), format_megabytes(made.kv_cache_bytes),
                       format_megabytes(made.memory_budget_bytes), format_megabytes(made.estimated_total_bytes),
                       made.notes.empty() ? std::string("none") : fmt::format("{}", fmt::join(made.notes, ", ")));
}

// The failure of an interrupted download, with the advice to run it again when a partial is kept.
CoreError partial_download_hint(CoreError error, std::filesystem::path const& folder, std::string_view id) {
    // Only runtime and I/O failures are given the hint; other kinds pass through unchanged.
    if (error.kind != core::ErrorKind::Runtime && error.kind != core::ErrorKind::Io)
        return error;
    auto const partial = models::read_partial_download(folder, id);
    // Without a kept partial download the error is returned as it was; with one, the received size
    // in truncated MB and the command to rerun are appended to its text.
    if (!partial)
        return error;
    error.text = fmt::format("{}. {} MB already downloaded are kept; run `quelvarn-desktop model download {}` again "
                             "to continue from there",
                             error.text, megabytes(partial->received_bytes), id);
    return error;
}

core::Result<std::string> download(CliContext& context, Args const& args) {
    auto const id = TRY(required_arg(args, 1, "a model id"));
    auto const descriptor = TRY(catalog_model(id));
    auto const& folder = context.paths.models;
    // An installed model ends the command with a message before any download is started.
    if (models::is_model_installed(folder, id))
        return fmt::format("{} is already installed", id);
    // Nothing raises it: the command line's download ends with the process.
    std::atomic<bool> const never_cancelled{false};
    models::DownloadOptions options;
    options.free_disk_bytes = hardware::list_volumes(folder);
    // Progress goes to stderr so it stays apart from the returned text.
    DownloadProgressPrinter printer(stderr);
    auto downloaded = models::download_pinned_model_file(models::hub_client_options(), context.downloads->agent(),
                                                         descriptor, folder, never_cancelled, options,
                                                         [&](models::DownloadState const& state) { printer(state); });
    if (!downloaded) {
        // Closes an open progress line so the error text does not continue it.
        printer.end_line();
        return core::fail(partial_download_hint(std::move(downloaded).error(), folder, id));
    }
    // The reply reads the installed model back from the folder, so the path and verified flag
    // shown come from there rather than from the download result.
    auto const installed = TRY(models::read_installed_model(folder, id));
    return fmt::format("downloaded and verified {}\n  path     {}\n  verified {}", id, installed.path,
                       bool_text(installed.verified));
}

core::Result<std::string> inspect(CliContext& context, Args const& args) {
    auto const path = TRY(required_arg(args, 1, "a path to a .gguf file"));
    // The architecture check comes from the runtime's program, the same source import uses, so
    // both commands judge a file with the same check.
    auto const found = TRY(models::inspect_gguf(path, llama::architecture_check_of(context.runtime->program())));
    auto text = fmt::format("{}\n  architecture   {}\n  quantisation   {}\n  context        {}\n  licence        {}\n"
                            "  chat template  {}\n  thinking       {}\n  memory (est.)  {} MB",
                            one_line(found.name), one_line(found.architecture), one_line(found.quantization_label),
                            found.context_length ? std::to_string(*found.context_length) : std::string("unknown"),
                            one_line(found.license.value_or("not stated")), found.has_chat_template ? "yes" : "no",
                            models::thinking_support_name(found.thinking), megabytes(found.estimated_memory_bytes));
    // can be added appears only with no problems; otherwise there is one cannot be added line per
    // problem.
    if (found.problems.empty())
        text += "\n  can be added";
    for (auto const& problem : found.problems)
        text += fmt::format("\n  cannot be added: {}", models::import_problem_text(problem));
    return text;
}

core::Result<std::string> import(CliContext& context, Args const& args) {
    auto const path = TRY(required_arg(args, 1, "a path to a .gguf file"));
    // The command line's import has no registry entry, sends no events and cannot be stopped.
    std::atomic<bool> const never_cancelled{false};
    // Passes no callback and the list_volumes function itself rather than a result; any failure
    // propagates unchanged.
    auto const imported = TRY(models::import_gguf_file(context.paths.models, path,
                                                       llama::architecture_check_of(context.runtime->program()),
                                                       never_cancelled, nullptr, hardware::list_volumes));
    return fmt::format("imported as {}\n  path     {}\n  verified {} (no published checksum exists for an imported "
                       "file)",
                       imported.descriptor.id, imported.path, bool_text(imported.verified));
}

core::Result<std::string> verify(CliContext& context, Args const& args) {
    auto const id = TRY(required_arg(args, 1, "a model id"));
    auto const outcome = TRY(models::verify_installed_model(context.paths.models, id));
    // The outcome holds one of three alternatives; after Verified and Mismatch are checked, the
    // final std::get treats every remaining outcome as NoTrustedChecksum.
    if (auto const* verified = std::get_if<models::DigestVerified>(&outcome))
        return fmt::format("{} is verified\n  sha256 {}", id, verified->sha256);
    if (auto const* mismatch = std::get_if<models::DigestMismatch>(&outcome))
        return fmt::format("{} FAILED its integrity check\n  expected {}\n  actual   {}", id, mismatch->expected,
                           mismatch->actual);
    auto const& own = std::get<models::NoTrustedChecksum>(outcome);
    // With no published checksum, matches_record tells whether the file's hash equals the one
    // recorded when it was installed.
    if (own.matches_record)
        return fmt::format("{} is unchanged since it was installed (it has no published checksum)\n  sha256 {}", id,
                           own.actual);
    return fmt::format("{} has no published checksum to verify against\n  its own sha256 is {}", id, own.actual);
}

core::Result<std::string> remove(CliContext& context, Args const& args) {
    auto const id = TRY(required_arg(args, 1, "a model id"));
    auto& runtime = *context.runtime;
    // A model loading or loaded in this run (for example by --model) lets go of its file first.
    if (runtime.busy_model() == id)
        TRY(runtime.release_model());
    // Files are deleted only after a needed release succeeded; a failed release returns before
    // anything is removed.
    TRY_VOID(models::delete_model_files(context.paths.models, id));
    return fmt::format("{} deleted", id);
}

} // namespace

// Redraws one carriage-return line each time the whole percentage changes. Downloading states
// without a known total draw nothing, and states other than Downloading and Verifying are ignored.
void DownloadProgressPrinter::operator()(models::DownloadState const& state) {
    if (auto const* downloading = std::get_if<models::download_state::Downloading>(&state)) {
        if (!downloading->total_bytes)
            return;
        auto const total = *downloading->total_bytes;
        // Integer percent; the max with 1 keeps a zero total from dividing by zero. For example,
        // 512 of 2048 bytes gives 25.
        auto const percent = downloading->received_bytes * 100 / std::max<std::uint64_t>(total, 1);
        // States within the same percent are skipped, so the terminal is written roughly once per
        // percent rather than once per state.
        if (m_last_percent == percent)
            return;
        m_last_percent = percent;
        fmt::print(m_out, "\r  {:>3}%  {:>5} / {:>5} MB  {:>4} MB/s", percent, megabytes(downloading->received_bytes),
                   megabytes(total), megabytes(downloading->bytes_per_second));
        std::fflush(m_out);
        // Records that the line ends without a newline, which end_line later closes.
        m_line_open = true;
    } else if (std::holds_alternative<models::download_state::Verifying>(state)) {
        // The leading newline ends the progress line, so the line is marked closed afterwards.
        fmt::print(m_out, "\n  verifying SHA-256...\n");
        std::fflush(m_out);
        m_line_open = false;
    }
}

void DownloadProgressPrinter::end_line() {
    // Prints a newline only while a progress line is open, so calling it twice, or with no
    // progress shown, prints nothing extra.
    if (!m_line_open)
        return;
    fmt::print(m_out, "\n");
    std::fflush(m_out);
    m_line_open = false;
}

core::Result<std::string> cli_model(CliContext& context, Args const& args) {
    // No arguments or help gives the help text; the other words are matched exactly and
    // case-sensitively, and delete maps to remove.
    if (args.empty() || args.front() == "help")
        return help_text();
    auto const& word = args.front();
    if (word == "catalog")
        return catalog(context);
    if (word == "assess")
        return assess(context, args);
    if (word == "list")
        return list(context);
    if (word == "plan")
        return plan(context, args);
    if (word == "download")
        return download(context, args);
    if (word == "inspect")
        return inspect(context, args);
    if (word == "import")
        return import(context, args);
    if (word == "verify")
        return verify(context, args);
    if (word == "delete")
        return remove(context, args);
    // The unknown word is quoted through core::excerpt inside a usage failure.
    return core::fail(usage_failure(fmt::format("unknown model command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
