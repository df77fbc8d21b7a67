// Plans a search for arbitrary question bytes and builds the answer prompt from arbitrary file names
// and lines, checking that no input can add or remove a fence and that the question stays one line.
//
// Input: the question, then hits separated by NUL bytes; in each hit the first line is its path and
// the others are its matching lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <agent/answer_prompt.h>
#include <agent/search_plan.h>

namespace {

using namespace quelvarn::agent;

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

std::size_t occurrences(std::string_view text, std::string_view marker) {
    std::size_t count = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size()))
        ++count;
    return count;
}

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto parts = split(input, '\0');
    auto const question = parts.front();

    auto plan = plan_search(question);
    check(!plan.explanation.empty());
    for (auto const& word : guess_search_term(question))
        check(word.size() >= 4);

    std::vector<SearchHit> hits;
    for (std::size_t index = 1; index < parts.size(); ++index) {
        auto lines = split(parts[index], '\n');
        SearchHit hit;
        hit.relative_path = std::string(lines.front());
        for (std::size_t line = 1; line < lines.size(); ++line)
            hit.lines.push_back({std::string(lines[line]), line, false});
        hits.push_back(std::move(hit));
    }
    auto built = build_answer_prompt(question, hits, 2000, PromptLanguage::English);
    auto const line = question_line(question, 2000);
    for (unsigned char c : line)
        check(c >= 0x20 && c != 0x7F);
    check(line.find("  ") == std::string::npos && !line.starts_with(' ') && !line.ends_with(' '));

    // The question is the user's own text; everything before it is fenced exactly once per source.
    auto const tail = "Question: " + line + "\n\nAnswer:";
    check(built.prompt.ends_with(tail));
    auto const body = std::string_view(built.prompt).substr(0, built.prompt.size() - tail.size());
    check(occurrences(body, FILE_CONTENT_OPEN) == built.sources.size());
    check(occurrences(body, FILE_CONTENT_CLOSE) == built.sources.size());
    return 0;
}
