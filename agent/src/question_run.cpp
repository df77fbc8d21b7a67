/*
 * Answers a question about the granted folders: it refuses to start while another run holds the
 * busy claim, lowers the stop flag, plans a search from the question, and walks the folders within
 * limits chosen by memory size. A stopped search ends with a fixed text. Otherwise the loaded
 * model explains the hits, or the answer is marked search-only when no model loads. One `Steps`
 * counter is shared by every stage, so progress runs plan, one or more search steps, found, then
 * an optional warning and an optional ask, each numbered in that order.
 */
#include <agent/question_run.h>

#include <algorithm>

#include <fmt/format.h>

#include <agent/answer_prompt.h>
#include <agent/grounded_answer.h>
#include <agent/search_plan.h>
#include <core/ids.h>
#include <core/log.h>
#include <storage/settings.h>

#include "log_targets.h"

namespace quelvarn::agent {

namespace {

// Numbers the steps as they are reported, so that none is skipped or repeated.
class Steps {
public:
    // Only a reference to the sink is kept, so the sink must outlive this counter.
    explicit Steps(ProgressSink const& sink)
        : m_sink(sink) {}

    void report(std::string_view action, std::string detail) {
        if (m_sink)
            m_sink(AgentProgress{m_next, std::string(action), std::move(detail)});
        // The number advances even without a sink, so numbering does not depend on whether anyone
        // listens.
        ++m_next;
    }

private:
    ProgressSink const& m_sink;
    std::uint32_t m_next = 1;
};

PromptLanguage settings_language(storage::SettingsStore const& store) {
    auto settings = store.load();
    // Only a loaded setting of German selects German prompts; a failed or empty load falls back to
    // English.
    bool const german = settings && settings->language == storage::Language::De;
    return german ? PromptLanguage::German : PromptLanguage::English;
}

bool any_line_redacted(std::vector<SearchHit> const& hits) {
    return std::ranges::any_of(
        hits, [](SearchHit const& hit) { return std::ranges::any_of(hit.lines, &LineMatch::redacted); });
}

// Cancellation and revoked access get fixed texts; any other reason yields nothing, so the run
// goes on to explain the hits.
std::optional<std::string> stopped_text(SearchStopReason reason) {
    if (reason == SearchStopReason::Cancelled)
        return "Stopped.";
    if (reason == SearchStopReason::AccessRevoked)
        return "That folder's access was removed while the search was running, so it stopped.";
    return std::nullopt;
}

bool model_available(AnswerModel* model) {
    // A model counts only when one is given and its load check returns a value.
    return model && model->ensure_model_loaded().has_value();
}

std::string search_only_text(std::size_t hits) {
    if (hits == 0)
        return "Nothing matched. No model is loaded, so this was a plain search.";
    return fmt::format("{} file(s) matched. No model is loaded, so these are the search results without an "
                       "explanation \u2014 load one in Models to have them summarised.",
                       hits);
}

// The prompt goes in when the model is asked.
AnswerRequest question_request(AnswerModel& model) {
    // The request id is built from the current milliseconds, for example "agent-" followed by that
    // number, and is reused as the message id; with no active model the model id is empty.
    AnswerRequest request;
    request.request_id = fmt::format("agent-{}", core::unix_now_millis());
    request.model_id = model.active_model_id().value_or("");
    request.message.id = request.request_id;
    request.message.role = core::Role::User;
    request.message.created_at = core::unix_now();
    return request;
}

std::string model_answer_text(GroundedAnswer const& asked, std::size_t hits) {
    // On failure the text names both the hit count and the error; an empty reply becomes a plain
    // count, for example "3 file(s) matched.".
    if (!asked.text) {
        auto const error = asked.text.error().display();
        core::log_warn(kAgentLog, "the model could not explain the search results", {{"error", error}});
        return fmt::format("{} file(s) matched, but the model could not be asked about them: {}", hits, error);
    }
    auto text = asked.text->empty() ? fmt::format("{} file(s) matched.", hits) : *asked.text;
    // A non-empty note about fragments left out of the prompt is appended after a blank line.
    if (auto note = left_out_note(asked.fitted.prompt, hits); !note.empty())
        text += "\n\n" + note;
    return text;
}

// Steps 2 and 3: the walks, ended early by the stop flag or a change of grants. Each walk after the
// first (a guessed term that found nothing) is a search step of its own.
PlannedSearch search_granted_folders(QuestionServices const& services, SearchPlan const& plan,
                                     SearchLimits const& limits, Steps& steps) {
    // Generation and root count are read once, before the walk; every search step shows this
    // count.
    auto const generation = services.registry.generation();
    auto const roots = grant_roots_snapshot(services.registry).size();
    // Used for the first request and handed to the fallback search for each later walk; it shows
    // the content term, or the name term when the content is empty.
    auto report_search = [&](SearchRequest const& request) {
        auto const& term = request.content.empty() ? request.name : request.content;
        steps.report("search", fmt::format("Searching {} folder(s) for \u201c{}\u201d", roots, term));
    };
    report_search(plan.request);
    // The flag is read on each call, so a stop raised during the walk or during the previews is
    // seen.
    CancelTest const stopped = [&stop = services.stop] { return stop.is_raised(); };
    auto searched = search_with_fallback(services.registry, generation, plan, limits, stopped, report_search);
    auto& outcome = searched.outcome;
    steps.report("found", fmt::format("{} file(s) matched, {} examined in {} ms", outcome.hits.size(),
                                      outcome.files_examined, outcome.millis));
    // Previews run after the found step, so its counts are those of the walk alone.
    preview_name_only_hits(services.registry, outcome.hits, limits, stopped);
    // A stop while the files found by name were read ends the run as a stop during the walk does.
    if (outcome.stopped_because != SearchStopReason::AccessRevoked && stopped())
        outcome.stopped_because = SearchStopReason::Cancelled;
    return searched;
}

AgentAnswer search_answer(PlannedSearch searched, SearchPlan const& plan) {
    auto& outcome = searched.outcome;
    AgentAnswer answer;
    // Must run before the next line moves the hits out of the outcome.
    answer.redacted = any_line_redacted(outcome.hits);
    answer.hits = std::move(outcome.hits);
    answer.files_examined = outcome.files_examined;
    answer.bytes_read = outcome.bytes_read;
    answer.millis = outcome.millis;
    answer.stopped_because = outcome.stopped_because;
    // Nothing found is not a guessed answer: the text says that nothing matched.
    answer.guessed = !plan.exact && !answer.hits.empty();
    answer.explanation = std::move(searched.explanation);
    return answer;
}

// The answer's text once the search went its way: the model's explanation, or why there is none.
void explain_hits(QuestionServices const& services, std::string_view question, SearchPlan const& plan,
                  SearchLimits const& limits, PromptLanguage language, Steps& steps, AgentAnswer& answer) {
    auto const hits = answer.hits.size();
    bool const has_model = model_available(services.model);
    GroundedQuestion const grounded{question, answer.hits, limits.excerpt_chars, language, AnswerOptions{}.max_tokens};
    // Without a model the sources are the fragments that would have been sent.
    auto fitted = has_model && hits > 0
                      ? fit_answer_prompt(*services.model, grounded)
                      : FittedPrompt{build_answer_prompt(question, answer.hits, limits.excerpt_chars, language), 0};
    // Taken from the first fitted prompt; when the model is asked they are replaced by what it was
    // last given.
    answer.sources = fitted.prompt.sources;
    answer.injection_seen = fitted.prompt.injection_seen;
    if (answer.injection_seen)
        steps.report("warning",
                     "A file contained text that tried to give the assistant instructions. It was treated as data.");
    // No model is checked first, so zero hits without a model still gives the search-only text.
    if (!has_model) {
        answer.search_only = true;
        answer.text = search_only_text(hits);
    } else if (hits == 0) {
        // An exact plan gets a fixed text; a guessed one is followed by the plan's explanation.
        answer.text = plan.exact ? "Nothing in the granted folders matched that."
                                 : fmt::format("Nothing matched. {}", answer.explanation);
    } else {
        steps.report("ask", fmt::format("Asking the model about {} fragment(s)", answer.sources.size()));
        auto asked = ask_grounded(*services.model, grounded, std::move(fitted), question_request(*services.model));
        answer.text = model_answer_text(asked, hits);
        // What the model was given last, after any retry with fewer fragments.
        answer.sources = std::move(asked.fitted.prompt.sources);
        // The flag stays raised when either prompt saw an injection.
        answer.injection_seen = answer.injection_seen || asked.fitted.prompt.injection_seen;
    }
}

} // namespace

SearchLimits limits_for_memory(std::optional<std::uint64_t> total_memory_bytes, bool include_noisy) {
    // Memory at or below the limit picks the low-memory limits; unknown memory uses the usual
    // ones.
    if (total_memory_bytes && *total_memory_bytes <= LOW_MEMORY_LIMIT)
        return low_memory_limits(include_noisy);
    return question_run_limits(include_noisy);
}

core::Result<AgentAnswer> answer_agent_question(QuestionServices const& services, std::string_view question,
                                                bool include_noisy) {
    auto claim = services.busy.try_claim();
    // A second run while one is busy fails at once with invalid input.
    if (!claim)
        return core::fail(core::CoreError::invalid_input("the agent is already working"));
    // Lowered before the grant check, so a stop raised before this run does not end it.
    services.stop.lower();
    // With no grants the run fails before any step is reported.
    if (services.registry.snapshot().empty())
        return core::fail(
            core::CoreError::invalid_input("No folder has been granted yet. Use Add folder to choose one."));

    Steps steps(services.progress);
    auto const plan = plan_search(question);
    steps.report("plan", plan.explanation);
    auto const language = settings_language(services.settings);
    auto const limits =
        limits_for_memory(services.total_memory ? services.total_memory() : std::nullopt, include_noisy);
    auto answer = search_answer(search_granted_folders(services, plan, limits, steps), plan);
    // A stopped run keeps its hits and counts but never asks the model.
    if (auto stopped = stopped_text(answer.stopped_because)) {
        answer.text = std::move(*stopped);
        return answer;
    }
    explain_hits(services, question, plan, limits, language, steps, answer);
    return answer;
}

} // namespace quelvarn::agent
