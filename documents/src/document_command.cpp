/*
 * Runs a document command from a word list: args[0] names the command, args[1] the document path,
 * and any further words form the task's input. The word read only previews the document and
 * reports its counts. Any other word is parsed as a document task, which run_task fills from the
 * runtime status and settings, plans into chunks, executes, and reports with the elapsed time.
 * document_command_services binds these services to a runtime and a settings store, both captured
 * by reference, so they must outlive the services.
 */
#include <documents/document_command.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include <core/text.h>

namespace quelvarn::documents {

namespace {

// The run identifier passed to execute_document_task for every command-line run.
constexpr std::string_view kCliRunId = "cli";

std::optional<DocumentTask> task_of_word(std::string_view word) {
    return parse_document_task(word);
}

// Joins the words from index `from` onward with single spaces, and gives an empty string when
// there are none. Example: {"summarize", "a.pdf", "the", "risks"} from 2 gives "the risks".
std::string joined_words(std::vector<std::string> const& args, std::size_t from) {
    std::string out;
    for (auto index = from; index < args.size(); ++index) {
        if (index > from)
            out += ' ';
        out += args[index];
    }
    return out;
}

void write_to_standard_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

core::Result<std::string> run_task(std::vector<std::string> const& args, DocumentTask task,
                                   DocumentText const& document, std::string name,
                                   DocumentCommandServices const& services) {
    DocumentTaskInput input;
    input.input = joined_words(args, 2);
    auto const status = services.runtime_status();
    input.context_length = TRY(require_context_length(status));
    // std::get throws if the status is not Ready; this line runs only after require_context_length
    // has accepted the status.
    input.model_id = std::get<llama::runtime_state::Ready>(status).model.model_id;
    input.language = storage::language_text(TRY(services.interface_language()));
    input.name = std::move(name);
    input.text = document.text;
    input.task = task;

    auto planned = plan_task_chunks(input, services.model.count_tokens);
    DocumentTaskHooks hooks;
    // From the command line nothing cancels a run or tracks its request, and only pass progress is
    // shown.
    hooks.is_cancelled = [] { return false; };
    hooks.set_current_request = [](std::string const&) {};
    hooks.progress = [&](DocumentTaskProgress const& progress) {
        if (auto const* pass = std::get_if<task_progress::Pass>(&progress))
            services.write_progress(pass_progress_line(pass->index, pass->total));
    };
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = TRY(execute_document_task(services.model, input, std::move(planned), kCliRunId, hooks));
    // Timed from just before execution, so planning is not counted.
    std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - started;
    return document_task_report({input.name, args[0], elapsed.count()}, outcome);
}

} // namespace

DocumentCommandServices document_command_services(llama::InferenceRuntime& runtime,
                                                  storage::SettingsStore const& settings) {
    DocumentCommandServices services;
    services.runtime_status = [&runtime] { return runtime.runtime_status(); };
    // Loads the settings again on each call, so a stored language change is seen.
    services.interface_language = [&settings]() -> core::Result<storage::Language> {
        return TRY(settings.load()).language;
    };
    services.model = runtime_task_model(runtime);
    // Progress goes to standard error, apart from the report that the command returns.
    services.write_progress = write_to_standard_error;
    return services;
}

core::Result<std::string> run_document_command(std::vector<std::string> const& args,
                                               DocumentCommandServices const& services) {
    if (args.size() < 2)
        return core::fail(core::CoreError::invalid_input("a document path is required"));
    // The display name falls back to "document" when the path has no file name of its own.
    auto name = document_display_name(args[1]);
    // Showing a document needs only its counts and its start.
    if (args[0] == "read")
        return document_read_report(name, TRY(preview_document(args[1])));
    // The file is read before the word is looked at, so a missing file is reported first.
    auto const document = TRY(read_document(args[1]));
    auto const task = task_of_word(args[0]);
    if (!task)
        return core::fail(
            core::CoreError::invalid_input(fmt::format("unknown document command: {}", core::excerpt(args[0]))));
    return run_task(args, *task, document, std::move(name), services);
}

std::string document_read_report(std::string_view name, DocumentPreview const& preview) {
    auto const& document = preview.document;
    return fmt::format("--- {} ---\nformat:     {}\ncharacters: {}\nwords:      {}\ntokens:     ~{} (estimate from "
                       "length, not a tokenizer count)\ntruncated:  {}\n--- first 400 characters ---\n{}",
                       core::escape_control_characters(name), document_format_label(document.format),
                       document.characters, document.words, preview.estimated_tokens, document.truncated,
                       document.text);
}

std::string document_task_report(DocumentTaskReport const& report, DocumentTaskOutcome const& outcome) {
    // Every coverage other than Partial counts as complete.
    bool const complete = !std::holds_alternative<coverage::Partial>(outcome.coverage);
    return fmt::format("--- {}: {} ---\nchunks:   {} ({} sent)\ncoverage: {}\ncomplete: {}\nescaped:  {} (a fence "
                       "marker inside the document was neutralised)\naddressed-to-ai: {} (heuristic warning for the "
                       "reader, not a verdict)\nseconds:  {:.1f}\n--- result ---\n{}",
                       core::escape_control_characters(report.name), core::escape_control_characters(report.word),
                       outcome.chunk_count, outcome.passes, coverage_key(outcome.coverage), complete,
                       outcome.fence_was_escaped, outcome.looks_like_injection, report.seconds,
                       core::trim_white_space(outcome.text));
}

std::string pass_progress_line(std::size_t index, std::size_t total) {
    // Example: index 2 and total 5 give "pass 2 of 5" followed by a newline.
    return fmt::format("pass {} of {}\n", index, total);
}

} // namespace quelvarn::documents
