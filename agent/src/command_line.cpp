/*
 * Turns the folder agent's operations into plain text for a command line: listing, granting and
 * revoking folders stored in the database, checking a path against the granted roots, searching,
 * running one tool call, and answering a question. Names and paths from the file system go through
 * one_line, so a control character in them cannot split the output into extra lines. A question
 * goes through a search plan, a search with fallback and previews of name-only hits, then, if a
 * model is loaded, a prompt fitted to that model and a grounded answer with its sources. Every
 * search here passes a cancel check that always returns false, so only the limits stop it.
 */
#include <agent/command_line.h>

#include <fmt/format.h>

#include <agent/answer_prompt.h>
#include <agent/grounded_answer.h>
#include <agent/jail.h>
#include <agent/search_plan.h>
#include <core/ids.h>
#include <core/text.h>

#include "tool_runners.h"

namespace quelvarn::agent {

namespace {

// Names and paths come from the file system: each stays on its own line of the output, whatever it holds.
std::string one_line(std::string_view text) {
    return core::escape_control_characters(text);
}

} // namespace

core::Result<CommandLineGrants> load_command_line_grants(storage::Database& database) {
    auto registry = new_grant_registry();
    // A failure to reload the stored grants returns before anything is built; on success the
    // registry is handed back with the grants it loaded.
    auto stored = TRY(reload_grants(*registry, database));
    return CommandLineGrants{std::move(registry), std::move(stored)};
}

std::string grants_text(std::vector<AgentGrant> const& grants) {
    if (grants.empty())
        return "No folder has been granted. Nothing is readable.\n";
    std::string text;
    for (auto const& grant : grants)
        text += fmt::format("{}  {}  {}  {}\n", grant.id, grant.enabled ? "enabled " : "disabled",
                            grant.available ? "present" : "missing", one_line(grant.path));
    return text + "\nAccess is read-only. Nothing here can write, delete or run anything.\n";
}

core::Result<std::string> allow_folder_text(storage::Database& database, std::filesystem::path const& folder) {
    // Validation runs before the write, so a folder it rejects is never stored.
    auto grant = TRY(validate_grant_folder(folder, core::unix_now()));
    TRY_VOID(storage::upsert_agent_grant(database, grant));
    return fmt::format("granted read-only access to {}\n", one_line(grant.path));
}

core::Result<std::string> revoke_grant_text(storage::Database& database, std::string_view grant_id) {
    // The delete reports whether a grant with that id existed; false becomes a not-found error
    // quoting only an excerpt of the id.
    if (!TRY(storage::delete_agent_grant(database, grant_id)))
        return core::fail(core::CoreError::not_found(fmt::format("{} was not granted", core::excerpt(grant_id))));
    return fmt::format("{} is no longer granted\n", one_line(grant_id));
}

std::string inspect_path_text(GrantRegistry const& registry, std::filesystem::path const& path) {
    // A refusal is not an error here: it is printed with its code and message.
    auto located = locate_in_grants(grant_roots_snapshot(registry), path);
    if (!located)
        return fmt::format("refused [{}]: {}\n", refusal_code(located.error()), refusal_message(located.error()));
    return fmt::format("allowed: {}\n", one_line(located->resolved.path.native()));
}

// Each comma-separated piece is trimmed, stripped of all leading dots and lowercased, and empty
// pieces are dropped; for example " .TXT, ..md,,cpp" gives txt, md, cpp.
std::vector<std::string> parse_extension_list(std::string_view text) {
    std::vector<std::string> extensions;
    while (true) {
        auto comma = text.find(',');
        auto piece = core::trim_white_space(text.substr(0, comma));
        while (piece.starts_with('.'))
            piece.remove_prefix(1);
        auto extension = core::ascii_lower(piece);
        if (!extension.empty())
            extensions.push_back(std::move(extension));
        // The last piece has no comma after it, which ends the loop.
        if (comma == std::string_view::npos)
            return extensions;
        text.remove_prefix(comma + 1);
    }
}

std::string search_grants_text(GrantRegistry const& registry, std::string const& content,
                               std::optional<std::string_view> extensions, SearchLimits const& limits) {
    SearchRequest request;
    request.content = content;
    if (extensions)
        request.extensions = parse_extension_list(*extensions);
    // The generation is read at call time.
    auto outcome = search_grants(registry, registry.generation(), request, limits, [] { return false; });
    std::string text;
    for (auto const& hit : outcome.hits)
        for (auto const& line : hit.lines)
            text += fmt::format("{}:{}: {}\n", one_line(hit.relative_path), line.line, line.text);
    text += fmt::format("\n{} file(s), {} examined, {} bytes read, {} ms, stopped: {}\n", outcome.hits.size(),
                        outcome.files_examined, outcome.bytes_read, outcome.millis,
                        stop_reason_name(outcome.stopped_because));
    return text;
}

std::optional<std::uint64_t> parse_line_argument(std::optional<std::string_view> text) {
    // An absent argument gives nothing; otherwise parse_unsigned decides.
    return text ? detail::parse_unsigned(*text) : std::nullopt;
}

std::string tool_output_text(ToolOutput const& output) {
    auto text = output.text;
    if (!output.sources.empty()) {
        text += "\n\nsources:\n";
        for (auto const& source : output.sources)
            text += fmt::format("  {}\n", one_line(format_citation(source)));
    }
    if (output.redacted)
        text += "\n(a secret was masked)\n";
    return text;
}

core::Result<std::string> print_agent_answer(GrantRegistry const& registry, SearchLimits const& limits,
                                             ToolCall const& call, DocumentReader* documents) {
    // A refused tool call becomes a core error carrying the refusal.
    auto output = execute_tool(registry, call, limits, documents);
    if (!output)
        return core::fail(refusal_core_error(output.error()));
    return tool_output_text(*output);
}

namespace {

std::string hit_line(SearchHit const& hit) {
    auto const path = one_line(hit.relative_path);
    if (hit.lines.empty())
        return path + "\n";
    auto const first = hit.lines.front().line;
    auto const last = hit.lines.back().line;
    if (first == last)
        return fmt::format("{}:{}\n", path, first);
    return fmt::format("{}:{}-{}\n", path, first, last);
}

// The prompt goes in when the model is asked.
AnswerRequest command_line_request(std::string model_id) {
    AnswerRequest request;
    request.request_id = "agent-cli";
    request.model_id = std::move(model_id);
    // Built directly: the prompt may exceed what a chat message may hold, and the model takes it whole.
    request.message.id = core::uuid_v4();
    request.message.conversation_id = "cli";
    request.message.role = core::Role::User;
    // The same token limit is passed to the grounded question as the answer's budget.
    request.options.max_tokens = 400;
    return request;
}

std::string search_text(SearchPlan const& plan, PlannedSearch const& searched) {
    auto text = fmt::format("plan: {}\n\n", searched.explanation);
    for (auto const& hit : searched.outcome.hits)
        text += hit_line(hit);
    // plan.exact picks the note, telling the user whether the term was taken from the question or
    // guessed.
    text += fmt::format("\n{} file(s) matched. {}\n", searched.outcome.hits.size(),
                        plan.exact ? "The search term came from your question."
                                   : "The search term was guessed; name a function or quote a phrase for a better "
                                     "result.");
    return text;
}

} // namespace

core::Result<std::string> ask_question_text(GrantRegistry const& registry, SearchLimits const& limits,
                                            AnswerModel* model, std::string_view question,
                                            SearchTextSink const& show_search) {
    auto const plan = plan_search(question);
    auto searched = search_with_fallback(registry, registry.generation(), plan, limits, [] { return false; });
    // hits refers to the vector that preview_name_only_hits changes in place, so the prompt sees
    // the previews it adds.
    auto const& hits = searched.outcome.hits;
    preview_name_only_hits(registry, searched.outcome.hits, limits);
    auto text = search_text(plan, searched);
    // With a sink, the search result is shown at once and cleared, so it is not repeated in the
    // returned text.
    if (show_search) {
        show_search(text);
        text.clear();
    }
    auto model_id = model ? model->active_model_id() : std::nullopt;
    // Without a loaded model the search result is returned as it is, with a hint about --model.
    if (!model_id)
        return text + "\nNo model is loaded, so this is the search result without an explanation. Add `--model "
                      "<model-id>` to load one for this command.\n";
    auto request = command_line_request(std::move(*model_id));
    GroundedQuestion const grounded{question, hits, limits.excerpt_chars, PromptLanguage::English,
                                    request.options.max_tokens};
    // The prompt is fitted to the model first, so the injection note can be added before the model
    // is asked.
    auto fitted = fit_answer_prompt(*model, grounded);
    if (fitted.prompt.injection_seen)
        text += "\nNote: a file contained text trying to instruct the assistant. It was passed through as data.\n";
    auto asked = ask_grounded(*model, grounded, std::move(fitted), std::move(request));
    // A failed answer returns an error; a search result already passed to the sink stays shown.
    auto answer = TRY(std::move(asked.text));
    text += fmt::format("\n--- the model's answer ---\n{}\n", answer);
    // An empty note is skipped.
    if (auto note = left_out_note(asked.fitted.prompt, hits.size()); !note.empty())
        text += fmt::format("\n{}\n", note);
    text += "\nsources:\n";
    // The sources are those of the fitted prompt, so only files that went into the prompt are
    // cited.
    for (auto const& source : asked.fitted.prompt.sources)
        text += fmt::format("  {}\n", one_line(format_citation(source)));
    return text;
}

} // namespace quelvarn::agent
