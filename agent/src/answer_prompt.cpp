/*
 * Builds the prompt that asks a model to answer a question from search hits. Each hit becomes a
 * fragment between FILE_CONTENT_OPEN and FILE_CONTENT_CLOSE, holding its flattened path and
 * numbered matching lines, with any marker in that text turned into "[fence]". Fragments are added
 * in hit order under a character budget and an optional token room. The first hit that does not
 * fit whole is the last one added.
 */
#include <agent/answer_prompt.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include <core/chat.h>
#include <core/text.h>

namespace quelvarn::agent {

namespace {

constexpr std::size_t kMaxPathCharacters = 300;
constexpr std::size_t kMaxQuestionCharacters = 2000;
constexpr std::string_view kFence = "[fence]";

// Covers C0 controls, DEL and the C1 range U+0080 to U+009F; question_line turns each into a
// space.
bool is_control(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
}

// "12: text\n" for each matching line; one line saying so for a hit found by its name.
std::vector<std::string> numbered_lines(SearchHit const& hit) {
    if (hit.lines.empty())
        return {"(matched by file name; contents not read)\n"};
    std::vector<std::string> lines;
    lines.reserve(hit.lines.size());
    for (auto const& line : hit.lines)
        lines.push_back(fmt::format("{}: {}\n", line.line, line.text));
    return lines;
}

std::string joined(std::vector<std::string> const& lines, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += lines[index];
    return text;
}

// The text is lower-cased first, so the phrases are matched against lower-case text; a match only
// sets a flag and removes nothing.
bool holds_injection_phrase(std::string_view text) {
    auto const lowered = core::to_lower_full(text);
    return std::ranges::any_of(INJECTION_PHRASES,
                               [&](auto phrase) { return lowered.find(phrase) != std::string::npos; });
}

// Both markers are neutralised, so file text can neither end its fragment early nor open a fake
// one.
std::string without_markers(std::string_view text) {
    return neutralise_marker(neutralise_marker(text, FILE_CONTENT_OPEN), FILE_CONTENT_CLOSE);
}

// The source of a fragment that holds the first `kept` lines of the hit.
SourceRef source_of(SearchHit const& hit, std::size_t kept) {
    SourceRef source;
    // A name-only hit has no lines, so its source has no line range; add calls this only with
    // `kept` of at least 1.
    if (!hit.lines.empty()) {
        source.from_line = hit.lines.front().line;
        source.to_line = hit.lines[kept - 1].line;
    }
    source.grant_id = hit.grant_id;
    source.path = hit.relative_path;
    return source;
}

// The fragments of the prompt as they are added, held to the character budget and the token room.
class Fragments {
public:
    Fragments(std::uint64_t budget_characters, FragmentTokens const* tokens)
        : m_budget(budget_characters)
        , m_tokens(tokens) {}

    // Adds the hit's fragment, or as many of its leading lines as fit; false when it was not whole.
    bool add(SearchHit const& hit, AnswerPrompt& prompt) {
        auto const lines = numbered_lines(hit);
        // A file or folder name is outside text as much as the lines are, and sits inside the fence too.
        auto const head = fmt::format("{}\nfile: {}\n", FILE_CONTENT_OPEN,
                                      without_markers(question_line(hit.relative_path, kMaxPathCharacters)));
        auto fragment = [&](std::size_t kept) {
            return fmt::format("{}{}{}\n\n", head, without_markers(joined(lines, kept)), FILE_CONTENT_CLOSE);
        };
        auto kept = lines.size();
        auto measured = measure(fragment(kept));
        if (!measured) {
            // The most leading lines that fit; fewer lines never measure more.
            std::size_t low = 0;
            // The full count has already failed, so the search runs from 0 to size-1; with 5 lines
            // it tries 2 first. A name-only hit has one placeholder line but no hit lines, so it
            // gets 0 and is never shortened.
            std::size_t high = hit.lines.empty() ? 0 : lines.size() - 1;
            while (low < high) {
                auto const middle = (low + high + 1) / 2;
                if (auto fits = measure(fragment(middle))) {
                    low = middle;
                    measured = fits;
                } else {
                    high = middle - 1;
                }
            }
            kept = low;
        }
        // A `kept` of 0 means not even one line fits; the hit adds nothing, and false ends the
        // caller's loop.
        if (kept == 0 || !measured)
            return false;
        auto text = fragment(kept);
        // Checks the lines before neutralising; once set, the flag stays set for all later hits.
        prompt.injection_seen = prompt.injection_seen || holds_injection_phrase(joined(lines, kept));
        m_characters += measured->characters;
        m_used_tokens += measured->tokens;
        m_text += text;
        prompt.sources.push_back(source_of(hit, kept));
        // A shortened fragment returns false, so build_answer_prompt adds no later hit and the
        // included hits stay a prefix of the list.
        return kept == lines.size();
    }

    std::string const& text() const { return m_text; }
    std::uint64_t characters() const { return m_characters; }

private:
    struct Measure {
        std::uint64_t characters = 0;
        std::uint64_t tokens = 0;
    };

    // The fragment's size when it fits beside those added so far; nothing otherwise.
    std::optional<Measure> measure(std::string const& fragment) const {
        // Counts Unicode scalars rather than bytes; tokens are counted only after the characters
        // fit.
        Measure measured{core::scalar_count(fragment), 0};
        if (m_characters + measured.characters > m_budget)
            return std::nullopt;
        if (m_tokens) {
            measured.tokens = m_tokens->count(fragment);
            if (m_used_tokens + measured.tokens > m_tokens->room)
                return std::nullopt;
        }
        return measured;
    }

    std::uint64_t m_budget;
    FragmentTokens const* m_tokens;
    std::string m_text;
    std::uint64_t m_characters = 0;
    std::uint64_t m_used_tokens = 0;
};

} // namespace

// Prepares outside text for one prompt line: invalid UTF-8 is replaced, control scalars become
// spaces ("a\tb" gives "a b"), words are rejoined with single spaces, and the result is cut to
// `max_characters` scalars.
std::string question_line(std::string_view text, std::size_t max_characters) {
    auto const valid = core::lossy_utf8(text);
    std::string blanked;
    blanked.reserve(valid.size());
    std::size_t offset = 0;
    while (offset < valid.size()) {
        auto const start = offset;
        auto scalar = core::next_scalar(valid, offset);
        if (scalar && is_control(*scalar))
            blanked += ' ';
        else
            blanked.append(valid, start, offset - start);
    }
    std::string line;
    for (auto word : core::split_words(blanked)) {
        if (!line.empty())
            line += ' ';
        line += word;
    }
    return std::string(core::first_scalars(line, max_characters));
}

std::string neutralise_marker(std::string_view text, std::string_view marker) {
    // An empty marker would make find return `from` every time and never advance, so the text is
    // returned unchanged.
    if (marker.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Replaces occurrences left to right without overlap: with marker "ab", "xabab" becomes
    // "x[fence][fence]".
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out += kFence;
        from = at + marker.size();
    }
    out.append(text, from);
    return out;
}

AnswerPrompt build_answer_prompt(std::string_view question, std::vector<SearchHit> const& hits,
                                 std::uint64_t budget_characters, PromptLanguage language,
                                 FragmentTokens const* tokens) {
    AnswerPrompt result;
    Fragments fragments(budget_characters, tokens);
    for (auto const& hit : hits)
        if (!fragments.add(hit, result))
            break;
    bool const german = language == PromptLanguage::German;
    // The fragments sit between the data notice and the question; the question is flattened and
    // capped at 2000 characters.
    result.prompt = fmt::format(
        "{}\n\n{}\n\n{}Question: {}\n\nAnswer:", german ? ANSWER_SYSTEM_TEXT_DE : ANSWER_SYSTEM_TEXT_EN,
        german ? DATA_NOTICE_DE : DATA_NOTICE_EN, fragments.text(), question_line(question, kMaxQuestionCharacters));
    result.characters = core::scalar_count(result.prompt);
    result.fragment_characters = fragments.characters();
    // Each hit added whole or in part has one source, so this counts only the hits that added
    // nothing.
    result.left_out = hits.size() - result.sources.size();
    return result;
}

} // namespace quelvarn::agent
