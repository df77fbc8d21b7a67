/*
 * Turns a free-text question into a SearchPlan whose term is searched as file content. A quoted
 * phrase wins; failing that, the first code-shaped word; failing that, the first word guessed from
 * the question; failing all three, an empty term. Extensions named by keywords or written as
 * ".ext" restrict every plan, and the explanation names them. Quotes and code words are read from
 * the question as written, while keywords, extensions and guesses come from its lowered form.
 */
#include <agent/search_plan.h>

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include <core/text.h>

#include "ascii.h"

namespace quelvarn::agent {

namespace {

// All these lengths are counted in bytes, not scalars.
constexpr std::size_t kMinQuotedBytes = 2;
constexpr std::size_t kMinCodeWordBytes = 3;
constexpr std::size_t kMaxCodeWordBytes = 80;
constexpr std::size_t kMinCapitalisedBytes = 4;
constexpr std::size_t kMinGuessedBytes = 4;
constexpr std::size_t kMaxDotExtension = 5;

bool is_stop_word(std::string_view word) {
    return std::ranges::find(STOP_WORDS, word) != STOP_WORDS.end();
}

bool is_keyword(std::string_view word) {
    return std::ranges::any_of(KEYWORD_EXTENSIONS, [&](auto const& row) { return row.keyword == word; });
}

// Calls visit(start, end, scalar) for every scalar; an ill-formed byte run gives no scalar.
template <typename Visit> void each_scalar(std::string_view text, Visit&& visit) {
    // next_scalar moves offset past whatever it read, and the loop relies on it always advancing.
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto const start = offset;
        auto scalar = core::next_scalar(text, offset);
        visit(start, offset, scalar);
    }
}

bool is_letter_or_digit(std::optional<char32_t> scalar) {
    return scalar && (core::is_letter(*scalar) || core::is_decimal_digit(*scalar));
}

// The scalar that ends right before `at`; nothing at the start of the text.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t at) {
    if (at == 0)
        return std::nullopt;
    auto start = at - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the scalar that ends at
    // `at`.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return core::next_scalar(text, start);
}

std::optional<char32_t> scalar_at(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return std::nullopt;
    return core::next_scalar(text, at);
}

// The keyword stands as a word of its own, or as one with a plural "s" ("configs").
bool holds_keyword(std::string_view lowered, std::string_view keyword) {
    // Every occurrence is tried, so "reconfigure config" still finds "config" at its second place
    // after the first fails on the letter before it.
    for (auto at = lowered.find(keyword); at != std::string_view::npos; at = lowered.find(keyword, at + 1)) {
        auto end = at + keyword.size();
        if (end < lowered.size() && lowered[end] == 's')
            ++end;
        if (!is_letter_or_digit(scalar_before(lowered, at)) && !is_letter_or_digit(scalar_at(lowered, end)))
            return true;
    }
    return false;
}

// Keyword rows are read first, then tokens made of ASCII letters, digits and dots. A token that
// starts with a dot and has 1 to 5 letters or digits after it adds itself, so "a .py file" adds
// "py", while "main.py" and ".jsonld" add nothing.
std::vector<std::string> planned_extensions(std::string_view lowered) {
    std::vector<std::string> extensions;
    for (auto const& row : KEYWORD_EXTENSIONS)
        if (holds_keyword(lowered, row.keyword))
            extensions.insert(extensions.end(), row.extensions.begin(), row.extensions.end());
    std::size_t start = 0;
    while (start < lowered.size()) {
        auto end = start;
        while (end < lowered.size() && (detail::is_ascii_alnum(lowered[end]) || lowered[end] == '.'))
            ++end;
        auto token = lowered.substr(start, end - start);
        if (token.size() >= 2 && token.size() <= kMaxDotExtension + 1 && token.front() == '.' &&
            std::ranges::all_of(token.substr(1), detail::is_ascii_alnum))
            extensions.emplace_back(token.substr(1));
        // Skips the single byte that ended the token, so every other byte, a non-ASCII one
        // included, splits tokens.
        start = end + 1;
    }
    // Sorted and deduplicated, so the note lists the types alphabetically, whatever order they
    // were named in.
    std::ranges::sort(extensions);
    auto const repeats = std::ranges::unique(extensions);
    extensions.erase(repeats.begin(), repeats.end());
    return extensions;
}

// Pairs are tried in QUOTE_PAIRS order, each from its first opening only; the first whose trimmed
// inner text has at least 2 bytes wins, so a quoted single letter is passed over.
std::optional<std::string> quoted_phrase(std::string_view question) {
    for (auto const& [opening, closing] : QUOTE_PAIRS) {
        auto const open_at = question.find(opening);
        if (open_at == std::string_view::npos)
            continue;
        auto const inner_start = open_at + opening.size();
        auto const close_at = question.find(closing, inner_start);
        if (close_at == std::string_view::npos)
            continue;
        auto phrase = core::trim_white_space(question.substr(inner_start, close_at - inner_start));
        if (phrase.size() >= kMinQuotedBytes)
            return std::string(phrase);
    }
    return std::nullopt;
}

bool is_word_character(std::optional<char32_t> scalar) {
    return scalar && (*scalar == U'_' || core::is_letter(*scalar) || core::is_decimal_digit(*scalar));
}

// Cuts from the first word scalar to the end of the last one, keeping whatever lies between:
// "(foo.bar)," gives "foo.bar", and a token with no word scalar gives an empty string.
std::string_view trim_to_word(std::string_view token) {
    std::size_t first = token.size();
    std::size_t last = 0;
    each_scalar(token, [&](std::size_t start, std::size_t end, std::optional<char32_t> scalar) {
        if (!is_word_character(scalar))
            return;
        first = std::min(first, start);
        last = end;
    });
    return first < last ? token.substr(first, last - first) : std::string_view{};
}

// Whether a question's word is only capitalised rather than cased like code counts only after the
// first word: a sentence's first word is capitalised because it starts the sentence.
enum class Position { First, Later };

// Takes words of 3 to 80 bytes. "parse()" counts as code by its parentheses, "user_id" by its
// underscore and "getUser" by a capital after a lowercase start. A word that is only capitalised
// counts only after the question's first word, needs 4 bytes and must not be a stop word, so
// "HTTP" never counts.
bool looks_like_code(std::string_view untrimmed, std::string_view word, Position position) {
    if (word.size() < kMinCodeWordBytes || word.size() > kMaxCodeWordBytes)
        return false;
    if (word.find('_') != std::string_view::npos || untrimmed.find("()") != std::string_view::npos)
        return true;
    // Ill-formed bytes count as U+FFFD, which is neither upper nor lower case; since the word is
    // at least 3 bytes long, there is always a first scalar.
    std::vector<char32_t> scalars;
    each_scalar(word, [&](std::size_t, std::size_t, std::optional<char32_t> scalar) {
        scalars.push_back(scalar.value_or(U'\uFFFD'));
    });
    auto const rest = std::span(scalars).subspan(1);
    if (core::is_lower_case_letter(scalars.front()))
        return std::ranges::any_of(rest, core::is_upper_case_letter);
    return position == Position::Later && core::is_upper_case_letter(scalars.front()) &&
           std::ranges::all_of(rest, core::is_lower_case_letter) && word.size() >= kMinCapitalisedBytes &&
           !is_stop_word(core::to_lower_full(word));
}

// Dots, colons and brackets do not separate, so "config.load(path)" stays a single token.
bool is_code_token_separator(std::optional<char32_t> scalar) {
    if (!scalar)
        return false;
    return core::is_white_space(*scalar) || *scalar == U'!' || *scalar == U',' || *scalar == U';' || *scalar == U'?';
}

// The first code-like token wins, and the position turns Later after the first non-empty word,
// whether or not that word was code.
std::optional<std::string> code_shaped_word(std::string_view question) {
    std::optional<std::string> found;
    std::size_t token_start = 0;
    auto position = Position::First;
    auto consider = [&](std::size_t end) {
        if (found || end <= token_start)
            return;
        auto const untrimmed = question.substr(token_start, end - token_start);
        auto const word = trim_to_word(untrimmed);
        if (looks_like_code(untrimmed, word, position))
            found = std::string(word);
        if (!word.empty())
            position = Position::Later;
    };
    // Only separator scalars end a token; ill-formed bytes do not, because is_code_token_separator
    // rejects a missing scalar.
    each_scalar(question, [&](std::size_t start, std::size_t end, std::optional<char32_t> scalar) {
        if (!is_code_token_separator(scalar))
            return;
        consider(start);
        token_start = end;
    });
    consider(question.size());
    return found;
}

// The first MAX_GUESSED_TERMS different words: a word searched once finds nothing the second time.
std::vector<std::string> distinct_guesses(std::vector<std::string> words) {
    std::vector<std::string> terms;
    for (auto& word : words) {
        if (terms.size() == MAX_GUESSED_TERMS)
            break;
        if (std::ranges::find(terms, word) == terms.end())
            terms.push_back(std::move(word));
    }
    return terms;
}

SearchPlan content_plan(std::string term, std::string explanation, bool exact, std::vector<std::string> extensions) {
    SearchPlan plan;
    plan.request.content = std::move(term);
    // The note is built from the extensions before they are moved into the request; doing the move
    // first would leave the note empty.
    plan.explanation = std::move(explanation) + file_types_note(extensions);
    plan.request.extensions = std::move(extensions);
    plan.exact = exact;
    return plan;
}

} // namespace

SearchPlan plan_search(std::string_view question) {
    auto const lowered = core::to_lower_full(question);
    auto extensions = planned_extensions(lowered);
    // A quoted phrase is searched exactly even when the question also holds a code-shaped word.
    if (auto phrase = quoted_phrase(question)) {
        auto explanation = fmt::format("Searching file contents for \u201c{}\u201d.", *phrase);
        return content_plan(std::move(*phrase), std::move(explanation), true, std::move(extensions));
    }
    if (auto word = code_shaped_word(question)) {
        auto explanation = fmt::format("Searching file contents for `{}`.", *word);
        return content_plan(std::move(*word), std::move(explanation), true, std::move(extensions));
    }
    // Guessed from the lowered question, so every guess is lowercase.
    auto guesses = distinct_guesses(guess_search_term(lowered));
    if (!guesses.empty()) {
        auto explanation = fmt::format("No exact term was given, so this searched for \u201c{}\u201d. Naming a "
                                       "function, a file or a phrase in quotes finds more.",
                                       guesses.front());
        // Only the first guess is searched; all the guesses are kept in guessed_terms, and the
        // plan is marked as not exact.
        auto plan = content_plan(guesses.front(), std::move(explanation), false, std::move(extensions));
        plan.guessed_terms = std::move(guesses);
        return plan;
    }
    // A plan is returned even with no term; it carries any extensions found and an explanation
    // that asks for a better question.
    return content_plan({},
                        "No search term could be worked out from that question. Name a function, a file, or put a "
                        "phrase in quotes.",
                        false, std::move(extensions));
}

// For example, {"md","py","ts"} gives " Only .md, .py and .ts files were searched.", and a single
// type gives " Only .py files were searched."
std::string file_types_note(std::vector<std::string> const& extensions) {
    if (extensions.empty())
        return {};
    std::string types;
    for (std::size_t index = 0; index < extensions.size(); ++index) {
        if (index > 0)
            types += index + 1 == extensions.size() ? " and " : ", ";
        types += "." + extensions[index];
    }
    return fmt::format(" Only {} files were searched.", types);
}

// Words are cut at every scalar other than '_' or a letter or digit, an ill-formed byte included.
// A word is kept when it has at least 4 bytes and is neither a stop word nor a keyword, so "foo"
// is dropped; repeats are kept for distinct_guesses to remove.
std::vector<std::string> guess_search_term(std::string_view lowered_question) {
    std::vector<std::string> words;
    std::size_t word_start = 0;
    auto finish = [&](std::size_t end) {
        auto const word = lowered_question.substr(word_start, end - word_start);
        if (word.size() >= kMinGuessedBytes && !is_stop_word(word) && !is_keyword(word))
            words.emplace_back(word);
    };
    each_scalar(lowered_question, [&](std::size_t start, std::size_t end, std::optional<char32_t> scalar) {
        if (scalar && (*scalar == U'_' || core::is_alphanumeric(*scalar)))
            return;
        finish(start);
        word_start = end;
    });
    finish(lowered_question.size());
    return words;
}

} // namespace quelvarn::agent
