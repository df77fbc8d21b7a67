#pragma once
// Turns a free-text question (English or German) into one concrete folder search without a model:
// file types from keywords and dot-extensions, and one content term from a quoted phrase, a
// code-shaped word or, failing both, a guessed word. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <agent/search_request.h>

namespace quelvarn::agent {

struct KeywordExtensions {
    std::string_view keyword;
    std::vector<std::string_view> extensions;
};

// Checked in this order; a keyword counts where it stands as a word of the lower-cased question (no
// letter or digit right before or after it), also with a plural "s".
inline std::array<KeywordExtensions, 17> const KEYWORD_EXTENSIONS = {{
    {"php", {"php", "phtml"}},
    {"javascript", {"js", "mjs", "cjs", "jsx"}},
    {"typescript", {"ts", "tsx"}},
    {"html", {"html", "htm", "twig", "blade"}},
    {"css", {"css", "scss", "sass", "less"}},
    {"python", {"py"}},
    {"rust", {"rs"}},
    {"json", {"json"}},
    {"yaml", {"yml", "yaml"}},
    {"sql", {"sql"}},
    {"shell", {"sh", "bash", "zsh"}},
    {"markdown", {"md", "markdown"}},
    {"document", {"pdf", "docx", "txt", "md", "csv"}},
    {"pdf", {"pdf"}},
    {"word", {"docx"}},
    {"spreadsheet", {"csv", "xlsx"}},
    {"config", {"json", "yml", "yaml", "ini", "env", "conf", "toml"}},
}};

// English, then German ("in" is in both), then the words that open a request the way "find" and
// "show" do.
inline constexpr std::array<std::string_view, 70> STOP_WORDS = {
    "find",      "search",    "show",         "where",       "what",   "which",      "file",     "files",      "the",
    "a",         "an",        "all",          "every",       "in",     "is",         "are",      "of",         "for",
    "to",        "me",        "my",           "this",        "that",   "with",       "contains", "containing", "inside",
    "function",  "code",      "project",      "folder",      "please", "can",        "you",      "does",       "do",
    "how",       "why",       "finde",        "suche",       "zeige",  "datei",      "dateien",  "alle",       "wo",
    "welche",    "der",       "die",          "das",         "und",    "oder",       "mit",      "in",         "ist",
    "sind",      "f\u00fcr",  "von",          "explain",     "tell",   "describe",   "list",     "give",       "recap",
    "summarise", "summarize", "erkl\u00e4re", "erkl\u00e4r", "nenne",  "beschreibe", "zeig"};

// (opening, closing), tried in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> QUOTE_PAIRS = {{
    {"\"", "\""},
    {"'", "'"},
    {"\u201c", "\u201d"}, // “ ”
    {"\u00ab", "\u00bb"}, // « »
    {"\u201e", "\u201c"}, // „ “
}};

// A guessed term that finds nothing is followed by the next guessed words, up to this many in all.
inline constexpr std::size_t MAX_GUESSED_TERMS = 4;

struct SearchPlan {
    SearchRequest request;   // never with modification bounds or a name; never case-sensitive
    std::string explanation; // one sentence for the user
    bool exact = false;      // the term came from the user's quoting or code-shaped wording
    // A guessed plan's terms in the order they are tried, the first being request.content; no word
    // twice, at most MAX_GUESSED_TERMS. Empty for an exact plan or one without a term.
    std::vector<std::string> guessed_terms;
};

SearchPlan plan_search(std::string_view question);

// " Only .md and .pdf files were searched." for a search limited to file types; empty otherwise.
std::string file_types_note(std::vector<std::string> const& extensions);

// The words of the lower-cased question that could serve as a guessed term, in order: runs of
// letters, digits and '_' of at least 4 bytes that are neither stop words nor keywords.
std::vector<std::string> guess_search_term(std::string_view lowered_question);

} // namespace quelvarn::agent
