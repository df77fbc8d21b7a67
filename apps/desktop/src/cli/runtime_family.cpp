/*
 * Implements the "runtime" command family: `cli_runtime` picks a subcommand by its first word, and
 * each handler drives the shared `context.runtime` to load, stop, restart, query or generate, then
 * returns a report text. The prompt and bench handlers stream tokens to standard output during
 * generation and return only a summary, which the caller prints after the streamed answer. Bench,
 * switch and offline-check each load a model themselves and measure memory, processes or sockets
 * around it; bench and switch release the model before returning their report. The public helpers
 * at the end build default prompts and single-message generation requests.
 */
#include <desktop/cli/runtime_family.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <core/chat.h>
#include <core/text.h>
#include <hardware/hardware_meter.h>
#include <llama/runtime.h>
#include <platform/process_facts.h>
#include <support/offline_check.h>

#include <desktop/cli/cli_output.h>
#include <desktop/cli/help_text.h>

namespace quelvarn::desktop::cli {

namespace {

using Args = std::vector<std::string>;
using llama::GenerationEvent;
using llama::GenerationStats;
using llama::LoadedModel;

// Unlike `required_arg`, an empty word here counts as present and is returned as an empty string.
std::optional<std::string> arg_at(Args const& args, std::size_t index) {
    return index < args.size() ? std::optional(args[index]) : std::nullopt;
}

// Takes a fresh hardware measurement on every call; it is empty when the measurement reports no
// available memory.
std::optional<std::uint64_t> available_memory_now() {
    return hardware::measure_hardware().available_memory_bytes;
}

// Maps each runtime state to one short phrase; the final branch handles every alternative not
// named above and formats its message field.
std::string status_text(llama::RuntimeStatus const& status) {
    namespace state = llama::runtime_state;
    return std::visit(
        [](auto const& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, state::NotConfigured>)
                return fmt::format("not configured ({})", value.reason);
            else if constexpr (std::is_same_v<T, state::Idle>)
                return "idle (no model loaded)";
            else if constexpr (std::is_same_v<T, state::Dormant>)
                return fmt::format("sleeping ({})", value.model_id);
            else if constexpr (std::is_same_v<T, state::Loading>)
                return fmt::format("loading {}", value.model_id);
            else if constexpr (std::is_same_v<T, state::Ready>)
                return fmt::format("ready: {}", value.model.model_id);
            else
                return fmt::format("failed: {}", value.message);
        },
        status);
}

// Streams the answer pieces to standard output as they come and keeps them; a standard output that
// fails stops the generation.
llama::GenerationEventSink print_streamed_tokens(CliContext& context, std::string request_id, std::string& answer) {
    // Only token events are printed and kept; any other event is ignored. The sink holds `answer`
    // by reference, so the string must outlive the generation.
    return cancel_when_output_fails(*context.runtime, std::move(request_id), [&answer](GenerationEvent const& event) {
        if (auto const* token = std::get_if<llama::generation_event::Token>(&event.body)) {
            print_and_flush(token->text);
            answer += token->text;
        }
    });
}

// The silent counterpart of `print_streamed_tokens`: tokens are only appended to `answer`, which
// must outlive the sink.
llama::GenerationEventSink collect_tokens(std::string& answer) {
    return [&answer](GenerationEvent const& event) {
        if (auto const* token = std::get_if<llama::generation_event::Token>(&event.body))
            answer += token->text;
    };
}

core::Result<std::string> runtime_status_report(CliContext& context) {
    auto diagnostics = context.runtime->diagnostics();
    auto status = context.runtime->runtime_status();
    // Backend version and path print as "none" when the diagnostics lack them; the model details
    // below are added only in the Ready state.
    auto text = fmt::format("state        {}\nbackend      {}\npath         {}", status_text(status),
                            one_line(diagnostics.backend_version.value_or("none")),
                            one_line(diagnostics.backend_path.value_or("none")));
    if (auto const* ready = std::get_if<llama::runtime_state::Ready>(&status)) {
        auto const& model = ready->model;
        text += fmt::format("\naccelerator  {}\ncontext      {} tokens\ngpu layers   {}\nthreads      {}\nport         "
                            "127.0.0.1:{}\npid          {}\nload time    {} ms\nresident     {}",
                            accelerator_variant_name(model.accelerator), model.context_length, model.gpu_layers,
                            model.threads, model.port, model.pid, model.load_ms,
                            format_megabytes(diagnostics.resident_bytes));
    }
    return text;
}

core::Result<std::string> runtime_start(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a model id"));
    auto model = TRY(context.runtime->start_model(id, false));
    // Resident memory is read after `start_model` has returned, so it reflects the loaded backend.
    auto resident = context.runtime->backend_resident_bytes();
    return fmt::format("loaded {}\n  backend     {}\n  accelerator {}\n  context     {} tokens\n  gpu layers  {}\n  "
                       "threads     {}\n  pid         {}\n  load time   {} ms\n  resident    {}",
                       model.model_id, model.backend, accelerator_variant_name(model.accelerator), model.context_length,
                       model.gpu_layers, model.threads, model.pid, model.load_ms, format_megabytes(resident));
}

core::Result<std::string> runtime_stop(CliContext& context) {
    // `release_model` yields the stopped backend's pid, or nothing when no model was loaded; that
    // pid is then checked to show whether the process really went away.
    auto stopped = TRY(context.runtime->release_model());
    if (!stopped)
        return std::string("nothing was loaded");
    return fmt::format("stopped the backend (pid {})\n  process alive afterwards: {}\n  resident memory: {}", *stopped,
                       bool_text(platform::process_alive(*stopped)),
                       format_megabytes(platform::process_resident_bytes(*stopped)));
}

core::Result<std::string> runtime_restart(CliContext& context) {
    auto model = TRY(context.runtime->restart_model());
    return fmt::format("restarted {} (pid {}, {} ms)", model.model_id, model.pid, model.load_ms);
}

core::Result<std::string> runtime_memory(CliContext& context) {
    auto status = context.runtime->runtime_status();
    auto const* ready = std::get_if<llama::runtime_state::Ready>(&status);
    // Only the Ready state has a backend pid to report; every other state, including Loading and
    // Dormant, gets this fixed reply.
    if (!ready)
        return std::string("no backend process is running, so it holds no memory");
    return fmt::format("pid {} resident {} (model {})", ready->model.pid,
                       format_megabytes(context.runtime->backend_resident_bytes()), ready->model.model_id);
}

core::Result<std::string> runtime_prompt(CliContext& context, Args const& args) {
    auto text = arg_at(args, 1);
    // Without a second word the whole of standard input becomes the prompt; an empty or
    // whitespace-only text is refused after trimming.
    if (!text)
        text = TRY(read_stdin_text());
    auto const trimmed = core::trim_white_space(*text);
    if (trimmed.empty())
        return core::fail(core::CoreError::invalid_input("there is nothing to ask"));
    // This command never loads a model itself; it uses the busy model, which the `--model` option
    // loads before the handler runs.
    auto model_id = TRY(require_model_for_command(context.runtime->busy_model()));
    // Prompt answers are capped at 256 tokens under the request id "cli".
    auto request = TRY(cli_generation_request("cli", std::move(model_id), trimmed, 256));
    std::string answer;
    auto stats = TRY(context.runtime->generate(std::move(request), print_streamed_tokens(context, "cli", answer)));
    // The answer has already been printed while streaming, so the returned text starts with two
    // newlines to set the measurements apart from it.
    return fmt::format("\n\n--- measured ---\nprompt tokens      {}\ncompletion tokens  {}\nfirst token        {} ms\n"
                       "total              {} ms\nspeed              {}",
                       stats.prompt_tokens, stats.completion_tokens, stats.first_token_ms, stats.total_ms,
                       speed_text(stats));
}

// Memory snapshots taken by `runtime_bench` in the order of its steps; each stays empty when that
// reading could not be taken.
struct BenchMemory {
    std::optional<std::uint64_t> available_before_load;
    std::optional<std::uint64_t> resident_loaded;
    std::optional<std::uint64_t> available_loaded;
    std::optional<std::uint64_t> resident_generating;
    std::optional<std::uint64_t> resident_after_stop;
    bool alive_after_stop = false;
    std::optional<std::uint64_t> available_after_stop;
};

std::string bench_report(LoadedModel const& model, std::string const& answer, GenerationStats const& stats,
                         BenchMemory const& memory) {
    // A resident size after stop means the old pid still reports memory; bytes are divided by 1024
    // * 1024 with integer division, so 5,000,000 bytes prints as 4 MB.
    auto after_stop = memory.resident_after_stop
                          ? fmt::format("{} MB (still reporting!)", *memory.resident_after_stop / (1024 * 1024))
                          : std::string("gone (the process no longer exists)");
    std::vector<std::string> const lines = {
        "--- model ---",
        fmt::format("id                 {}", model.model_id),
        fmt::format("backend            {}", model.backend),
        fmt::format("accelerator        {}", accelerator_variant_name(model.accelerator)),
        fmt::format("context            {} tokens", model.context_length),
        fmt::format("gpu layers         {}", model.gpu_layers),
        fmt::format("threads            {}", model.threads),
        fmt::format("load time          {} ms", model.load_ms),
        "",
        "--- generation ---",
        fmt::format("characters         {}", core::scalar_count(answer)),
        fmt::format("prompt tokens      {}", stats.prompt_tokens),
        fmt::format("completion tokens  {}", stats.completion_tokens),
        fmt::format("first token        {} ms", stats.first_token_ms),
        fmt::format("total              {} ms", stats.total_ms),
        fmt::format("speed              {}", speed_text(stats)),
        "",
        "--- memory ---",
        fmt::format("backend resident while loaded      {}", format_megabytes(memory.resident_loaded)),
        fmt::format("backend resident while generating  {}", format_megabytes(memory.resident_generating)),
        fmt::format("backend resident after stop        {}", after_stop),
        fmt::format("backend process alive after stop   {}", bool_text(memory.alive_after_stop)),
        fmt::format("system available before load       {}", format_megabytes(memory.available_before_load)),
        fmt::format("system available while loaded      {}", format_megabytes(memory.available_loaded)),
        fmt::format("system available after stop        {}", format_megabytes(memory.available_after_stop)),
    };
    return fmt::format("{}", fmt::join(lines, "\n"));
}

core::Result<std::string> runtime_bench(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a model id"));
    // Without a third word the fixed default prompt is used.
    auto prompt = default_cli_prompt(arg_at(args, 2));
    BenchMemory memory;
    memory.available_before_load = available_memory_now();
    auto model = TRY(context.runtime->start_model(id, false));
    memory.resident_loaded = context.runtime->backend_resident_bytes();
    memory.available_loaded = available_memory_now();
    // Bench answers are capped at 160 tokens under the request id "bench".
    auto request = TRY(cli_generation_request("bench", model.model_id, prompt, 160));
    std::string answer;
    // The header goes out before streaming so the answer appears under it; the returned report is
    // printed later, after the answer.
    print_and_flush("--- answer ---\n");
    auto stats = TRY(context.runtime->generate(std::move(request), print_streamed_tokens(context, "bench", answer)));
    print_and_flush("\n");
    memory.resident_generating = context.runtime->backend_resident_bytes();
    // The model is released before the after-stop readings. The 600 ms wait gives the backend
    // process time to exit before it is checked for being alive and holding memory.
    TRY_VOID(context.runtime->release_model());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    memory.alive_after_stop = platform::process_alive(model.pid);
    memory.resident_after_stop = platform::process_resident_bytes(model.pid);
    memory.available_after_stop = available_memory_now();
    return bench_report(model, answer, stats, memory);
}

core::Result<std::string> runtime_switch(CliContext& context, Args const& args) {
    // The words are `<from>` and `<to>`, at indexes 1 and 2; only their count is checked, so empty
    // words go on to `start_model`.
    if (args.size() < 3)
        return core::fail(core::CoreError::invalid_input("runtime switch needs <from> <to>"));
    auto const& target = args[2];
    auto first = TRY(context.runtime->start_model(args[1], false));
    auto report =
        fmt::format("--- loaded {} ---\nresident           {}\ncontext            {}\nsystem available   {}\n",
                    first.model_id, format_megabytes(context.runtime->backend_resident_bytes()), first.context_length,
                    format_megabytes(available_memory_now()));
    // The plan is computed while the first model is loaded and is only printed; the actual switch
    // is made separately by `switch_model_to`.
    auto plan = context.runtime->plan_switch(target);
    report += fmt::format("\n--- the switch Quelvarn would make ---\nfrom               {}\nto                 {}\n"
                          "requires unload    {}\nreturns            {}\n{} needs {}\nbudget now         {}\n"
                          "budget after       {}\nfits after unload  {}\nnotes              {}\n",
                          plan.from_model_id.value_or("nothing"), plan.to_model_id, bool_text(plan.requires_unload),
                          format_megabytes(plan.recoverable_bytes), target, format_megabytes(plan.required_bytes),
                          format_megabytes(plan.budget_now_bytes), format_megabytes(plan.budget_after_unload_bytes),
                          bool_text(plan.fits_after_unload), fmt::join(plan.notes, ", "));
    auto const started = std::chrono::steady_clock::now();
    // The lambda lets `switch_model_to` take fresh hardware readings whenever it needs them.
    auto second =
        TRY(context.runtime->switch_model_to(target, false, false, [] { return hardware::measure_hardware(); }));
    // The timing covers only the `switch_model_to` call, not the loading of the first model or the
    // planning.
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto resident = context.runtime->backend_resident_bytes();
    auto available = available_memory_now();
    // The first model's pid is checked after the switch to show whether its process outlived it.
    auto previous = platform::process_alive(first.pid) ? fmt::format("still alive (pid {}) — THIS IS A LEAK", first.pid)
                                                       : fmt::format("gone (pid {} no longer exists)", first.pid);
    report +=
        fmt::format("\n--- after the switch ---\nloaded             {}\nswitch took        {} ms\nresident           "
                    "{}\ncontext            {}\nsystem available   {}\nprevious process   {}\n",
                    second.model_id, took.count(), format_megabytes(resident), second.context_length,
                    format_megabytes(available), previous);
    // The model is released at the end; if that fails, the error replaces the whole report.
    TRY_VOID(context.runtime->release_model());
    return report;
}

core::Result<std::string> runtime_offline_check(CliContext& context, Args const& args) {
    auto id = TRY(required_arg(args, 1, "a model id"));
    auto model = TRY(context.runtime->start_model(id, false));
    // This process's own pid is passed to `offline_check` together with the backend pid, so the
    // sockets of both processes are listed.
    auto const own_pid = static_cast<std::uint32_t>(::getpid());
    // A fixed short prompt capped at 48 tokens; tokens are collected silently, so the output is
    // only the final report.
    auto request = TRY(cli_generation_request("offline", model.model_id, "Name three colours.", 48));
    std::string answer;
    // The generation finishes before `offline_check` runs, so the sockets are listed after the
    // backend has served a request.
    auto stats = TRY(context.runtime->generate(std::move(request), collect_tokens(answer)));
    auto lines = support::offline_check(own_pid, model.pid);
    std::string sockets;
    // A missing list is treated like an empty one and prints "(none)", while `offline_verdict`
    // still receives the optional itself; each line is indented by two spaces.
    for (auto const& line : lines.value_or(std::vector<std::string>{}))
        sockets += (sockets.empty() ? "  " : "\n  ") + line;
    if (sockets.empty())
        sockets = "  (none)";
    return fmt::format("--- generated while checking ---\n{}\n\ntokens             {}\nspeed              {}\n\n--- "
                       "sockets held by Quelvarn (pid {}) and the backend (pid {}) ---\n{}\n\n{}",
                       core::trim_white_space(answer), stats.completion_tokens, speed_text(stats), own_pid, model.pid,
                       sockets, support::offline_verdict(lines));
}

} // namespace

std::string default_cli_prompt(std::optional<std::string> text) {
    return text ? std::move(*text) : std::string("Explain in two sentences what a local AI assistant is.");
}

core::Result<std::string> require_model_for_command(std::optional<std::string> model_id) {
    // The error points the user at the `--model` option, which loads a model for this command.
    if (!model_id)
        return core::fail(
            core::CoreError::runtime("no model is loaded; add `--model <model-id>` to load one for this command"));
    return std::move(*model_id);
}

core::Result<llama::GenerationRequest> cli_generation_request(std::string request_id, std::string model_id,
                                                              std::string_view text, std::uint32_t max_tokens) {
    // The request holds exactly one user message; only `max_tokens` is set, and the other
    // generation options keep their defaults.
    auto message = TRY(core::new_chat_message("cli", core::Role::User, text, 0));
    llama::GenerationOptions options;
    options.max_tokens = max_tokens;
    return llama::GenerationRequest{
        std::move(request_id), std::move(model_id), {std::move(message)}, std::move(options)};
}

core::Result<std::string> cli_runtime(CliContext& context, Args const& args) {
    // No words means help; subcommand words are matched exactly and case-sensitively.
    auto const word = args.empty() ? std::string("help") : args.front();
    if (word == "help")
        return help_text();
    if (word == "status")
        return runtime_status_report(context);
    if (word == "start")
        return runtime_start(context, args);
    if (word == "stop")
        return runtime_stop(context);
    if (word == "restart")
        return runtime_restart(context);
    if (word == "prompt")
        return runtime_prompt(context, args);
    if (word == "memory")
        return runtime_memory(context);
    if (word == "bench")
        return runtime_bench(context, args);
    if (word == "switch")
        return runtime_switch(context, args);
    if (word == "offline-check")
        return runtime_offline_check(context, args);
    return core::fail(usage_failure(fmt::format("unknown runtime command: {}", core::excerpt(word))));
}

} // namespace quelvarn::desktop::cli
