/*
 * Runs a search plan with retries. When a guessed plan with a content term completes without hits,
 * the later guessed terms are searched one by one. If those find nothing either, the first term is
 * looked for in file names. Counters are summed over every walk, and the explanation says which
 * terms were tried.
 */
#include <agent/search.h>

#include <span>

#include <fmt/format.h>

namespace quelvarn::agent {

namespace {

constexpr std::string_view kGuessedOpening = "No exact term was given.";
constexpr std::string_view kAdvice = "Naming a function, a file or a phrase in quotes finds more.";

std::string in_quotes(std::string_view term) {
    return fmt::format("\u201c{}\u201d", term);
}

// “a”, “b” or “c”
std::string either_of(std::span<std::string const> terms) {
    std::string text;
    for (std::size_t index = 0; index < terms.size(); ++index) {
        // The "or" goes only before the last term: two terms give “a” or “b”, and one gives “a”
        // alone.
        if (index > 0)
            text += index + 1 == terms.size() ? " or " : ", ";
        text += in_quotes(terms[index]);
    }
    return text;
}

// What a guessed plan's walks did, once more than one was needed.
std::string retried_explanation(std::span<std::string const> tried, bool by_name, SearchOutcome const& outcome) {
    bool const found = !outcome.hits.empty();
    bool const finished = outcome.stopped_because == SearchStopReason::Finished;
    // `tried` holds the content terms that were searched, in order and never empty.
    auto const& first = tried.front();
    if (by_name && !found && finished)
        return fmt::format("{} Nothing contained {}, and no file name held {}. {}", kGuessedOpening, either_of(tried),
                           in_quotes(first), kAdvice);
    // A name walk came after the content terms, and `found` tells whether it found files.
    if (by_name)
        return fmt::format("{} Nothing contained {}, so this looked for {} in file names{}. {}", kGuessedOpening,
                           either_of(tried), in_quotes(first), found ? ", which found the files" : "", kAdvice);
    // Without a name walk, the last term tried ended the retries, and the earlier ones are listed
    // as holding nothing. Tried {a, b, c} reads: Nothing contained “a” or “b”, so this searched
    // for “c”.
    return fmt::format("{} Nothing contained {}, so this searched for {}{}. {}", kGuessedOpening,
                       either_of(tried.first(tried.size() - 1)), in_quotes(tried.back()),
                       found ? ", which found the files" : "", kAdvice);
}

// Hits and the stop reason stay those of the newer walk; only the effort figures add up.
void add_counters(SearchOutcome& into, SearchOutcome const& earlier) {
    into.files_examined += earlier.files_examined;
    into.bytes_read += earlier.bytes_read;
    into.millis += earlier.millis;
}

// Only a walk that completed with no hits calls for a retry; a walk stopped for any other reason
// does not.
bool found_nothing(SearchOutcome const& outcome) {
    return outcome.hits.empty() && outcome.stopped_because == SearchStopReason::Finished;
}

} // namespace

PlannedSearch search_with_fallback(GrantRegistry const& registry, std::uint64_t expected_generation,
                                   SearchPlan const& plan, SearchLimits const& limits, CancelTest const& cancel,
                                   RetryNotice const& on_retry) {
    // A non-null `earlier` marks a retry: on_retry hears of the request first, and the earlier
    // total is added afterwards, so the counters keep a running sum over all walks.
    auto walk = [&](SearchRequest const& request, SearchOutcome const* earlier) {
        if (earlier && on_retry)
            on_retry(request);
        auto outcome = search_grants(registry, expected_generation, request, limits, cancel);
        if (earlier)
            add_counters(outcome, *earlier);
        return outcome;
    };
    auto outcome = walk(plan.request, nullptr);
    auto const& terms = plan.guessed_terms;
    // An exact plan, an empty content term, no guesses, or a first walk that found hits or stopped
    // early keeps the plan's own explanation.
    if (plan.exact || plan.request.content.empty() || terms.empty() || !found_nothing(outcome))
        return {std::move(outcome), plan.explanation};

    // Retries begin at terms[1]. `tried` ends one past the last index walked, which is the count
    // given to the explanation.
    std::size_t tried = 1;
    for (; tried < terms.size() && found_nothing(outcome); ++tried) {
        auto request = plan.request;
        request.content = terms[tried];
        outcome = walk(request, &outcome);
    }
    bool by_name = false;
    if (found_nothing(outcome)) {
        // A default request with only the extensions and a name set, so the last walk goes by file
        // name alone.
        SearchRequest request;
        request.extensions = plan.request.extensions;
        request.name = terms.front();
        outcome = walk(request, &outcome);
        by_name = true;
    }
    auto explanation =
        retried_explanation(std::span(terms).first(tried), by_name, outcome) + file_types_note(plan.request.extensions);
    return {std::move(outcome), std::move(explanation)};
}

} // namespace quelvarn::agent
