#include <agent/answer_prompt.h>

#include <algorithm>

#include <fmt/format.h>

#include <core/chat.h>
#include <core/text.h>

namespace quelvarn::agent {

namespace {

constexpr std::size_t kMaxPathCharacters = 300;
constexpr std::size_t kMaxQuestionCharacters = 2000;
constexpr std::string_view kFence = "[fence]";

bool is_control(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F);
}

std::string numbered_lines(SearchHit const& hit) {
    if (hit.lines.empty())
        return "(matched by file name; contents not read)\n";
    std::string text;
    for (auto const& line : hit.lines)
        text += fmt::format("{}: {}\n", line.line, line.text);
    return text;
}

bool holds_injection_phrase(std::string_view text) {
    auto const lowered = core::to_lower_full(text);
    return std::ranges::any_of(INJECTION_PHRASES,
                               [&](auto phrase) { return lowered.find(phrase) != std::string::npos; });
}

std::string without_markers(std::string_view text) {
    return neutralise_marker(neutralise_marker(text, FILE_CONTENT_OPEN), FILE_CONTENT_CLOSE);
}

SourceRef source_of(SearchHit const& hit) {
    SourceRef source;
    if (!hit.lines.empty()) {
        source.from_line = hit.lines.front().line;
        source.to_line = hit.lines.back().line;
    }
    source.grant_id = hit.grant_id;
    source.path = hit.relative_path;
    return source;
}

} // namespace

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
    if (marker.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out += kFence;
        from = at + marker.size();
    }
    out.append(text, from);
    return out;
}

AnswerPrompt build_answer_prompt(std::string_view question, std::vector<SearchHit> const& hits,
                                 std::uint64_t budget_characters, PromptLanguage language) {
    AnswerPrompt result;
    std::string fragments;
    std::uint64_t fragment_characters = 0;
    for (auto const& hit : hits) {
        if (fragment_characters >= budget_characters)
            break;
        auto lines = numbered_lines(hit);
        result.injection_seen = result.injection_seen || holds_injection_phrase(lines);
        // A file or folder name is outside text as much as the lines are, and sits inside the fence too.
        auto const path = without_markers(question_line(hit.relative_path, kMaxPathCharacters));
        auto fragment =
            fmt::format("{}\nfile: {}\n{}{}\n\n", FILE_CONTENT_OPEN, path, without_markers(lines), FILE_CONTENT_CLOSE);
        fragment_characters += core::scalar_count(fragment);
        fragments += fragment;
        result.sources.push_back(source_of(hit));
    }
    bool const german = language == PromptLanguage::German;
    result.prompt = fmt::format(
        "{}\n\n{}\n\n{}Question: {}\n\nAnswer:", german ? ANSWER_SYSTEM_TEXT_DE : ANSWER_SYSTEM_TEXT_EN,
        german ? DATA_NOTICE_DE : DATA_NOTICE_EN, fragments, question_line(question, kMaxQuestionCharacters));
    result.characters = core::scalar_count(result.prompt);
    return result;
}

} // namespace quelvarn::agent
