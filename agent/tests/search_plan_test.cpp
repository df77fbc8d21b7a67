#include <agent/search_plan.h>

#include <gtest/gtest.h>

using namespace quelvarn::agent;

namespace {

using Extensions = std::vector<std::string>;

std::string guessed_text(std::string_view term) {
    return "No exact term was given, so this searched for \u201c" + std::string(term) +
           "\u201d. Naming a function, a file or a phrase in quotes finds more.";
}

std::string const no_term_text =
    "No search term could be worked out from that question. Name a function, a file, or put a phrase in quotes.";

} // namespace

TEST(SearchPlan, Table) {
    struct Case {
        std::string_view question;
        std::string_view content;
        bool exact;
        Extensions extensions;
        std::string explanation;
    };
    Extensions const config = {"conf", "env", "ini", "json", "toml", "yaml", "yml"};
    Case const cases[] = {
        {"which PDF mentions Invoice",
         "Invoice",
         true,
         {"pdf"},
         "Searching file contents for `Invoice`. Only .pdf files were searched."},
        {"zeige alle dateien mit rechnung", "rechnung", false, {}, guessed_text("rechnung")},
        {"where is \"retry limit\" set",
         "retry limit",
         true,
         {},
         "Searching file contents for \u201cretry limit\u201d."},
        // The apostrophe of what's opens the quote.
        {"what's in 'config'", "s in", true, config,
         "Searching file contents for \u201cs in\u201d. Only .conf, .env, .ini, .json, .toml, .yaml and .yml files "
         "were searched."},
        {"wo steht \u201e Rechnungsnummer \u201c", "Rechnungsnummer", true, {}, ""},
        {"find \u00ab x \u00bb or \u201eab\u201c", "ab", true, {}, ""}, // too short in guillemets: the next pair
        // An opening mark alone falls through to the code word and guess steps.
        {"find \u201cparse_config", "parse_config", true, config, ""},
        {"find files with parse_config", "parse_config", true, config, ""},
        {"where is retryLimit used?", "retryLimit", true, {}, ""},
        {"who calls save() here", "save", true, {}, ""},
        {"where is HTTPServer or GrantRegistry or Foo", "httpserver", false, {}, guessed_text("httpserver")},
        {"Where is the Password kept", "Password", true, {}, "Searching file contents for `Password`."},
        {"show .py and .ts files", "", false, {"py", "ts"}, no_term_text + " Only .py and .ts files were searched."},
        {"show all typescript", "", false, {"ts", "tsx"}, no_term_text + " Only .ts and .tsx files were searched."},
        {"javascript in main.js .js .tar.gz .backup1",
         "main",
         false,
         {"cjs", "js", "jsx", "mjs"},
         guessed_text("main") + " Only .cjs, .js, .jsx and .mjs files were searched."},
        {"show all files", "", false, {}, no_term_text},
        {"", "", false, {}, no_term_text},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.question);
        auto plan = plan_search(c.question);
        EXPECT_EQ(plan.request.content, c.content);
        EXPECT_EQ(plan.exact, c.exact);
        EXPECT_EQ(plan.request.extensions, c.extensions);
        if (!c.explanation.empty()) {
            EXPECT_EQ(plan.explanation, c.explanation);
        }
        EXPECT_EQ(plan.request.name, "");
        EXPECT_FALSE(plan.request.case_sensitive);
        EXPECT_FALSE(plan.request.modified_after || plan.request.modified_before);
    }
}

TEST(SearchPlan, KeywordsFireOnlyAsWords) {
    struct Case {
        std::string_view question;
        Extensions extensions;
    };
    Case const cases[] = {
        {"where is the trust deed", {}},
        {"my password", {}},
        {"which keyword is it", {}},
        {"the mysql dump", {}},
        {"who configured the printer", {}},
        {"the json5 notes", {}},
        {"rusty nails", {}},
        {"my documents about tax", {"csv", "docx", "md", "pdf", "txt"}},
        {"old configs", {"conf", "env", "ini", "json", "toml", "yaml", "yml"}},
        {"Rust, please.", {"rs"}},
        {"the word_count field in (json)", {"docx", "json"}},
        {"zeige die pdf-datei", {"pdf"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(plan_search(c.question).request.extensions, c.extensions);
    }
    // The guessed term finds the file the narrowed search missed.
    auto const deed = plan_search("where is the trust deed");
    EXPECT_EQ(deed.request.content, "trust");
    EXPECT_EQ(deed.explanation, guessed_text("trust"));
}

TEST(SearchPlan, TheSentencesFirstWordIsNoCodeWord) {
    struct Case {
        std::string_view question;
        std::string_view content;
        bool exact;
    };
    Case const cases[] = {
        {"Explain how zlib compresses data", "zlib", false},
        {"Recap who maintains the adduser package", "maintains", false},
        {"Describe the grub menu", "grub", false},
        {"Summarise the README", "readme", false},
        {"Erkl\u00e4re die Datei", "", false},
        {"Zeig mir alle Rechnungen", "Rechnungen", true}, // a later capitalised word still counts
        {"Invoice totals", "invoice", false},
        {"which PDF mentions Invoice", "Invoice", true},
        {"Parse_config is read where", "Parse_config", true}, // other shapes count in the first word too
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.question);
        auto plan = plan_search(c.question);
        EXPECT_EQ(plan.request.content, c.content);
        EXPECT_EQ(plan.exact, c.exact);
    }
}

TEST(SearchPlan, GuessedWordsSkipStopWordsKeywordsAndShortWords) {
    EXPECT_EQ(guess_search_term("finde alle dateien für die steuer 2024 mit größe_x"),
              (std::vector<std::string>{"steuer", "2024", "größe_x"}));
    EXPECT_EQ(guess_search_term("which python config holds rust"), std::vector<std::string>{"holds"});
    EXPECT_TRUE(guess_search_term("show all the files").empty());
}

TEST(SearchPlan, AGuessedPlanKeepsItsNextWordsInOrder) {
    using Terms = std::vector<std::string>;
    EXPECT_EQ(plan_search("Who keeps the spare key for the boat shed?").guessed_terms,
              (Terms{"keeps", "spare", "boat", "shed"}));
    // Repeats are searched once; four words at most.
    EXPECT_EQ(plan_search("lion lion zebra okapi puma tiger").guessed_terms, (Terms{"lion", "zebra", "okapi", "puma"}));
    EXPECT_TRUE(plan_search("where is \"spare key\" kept").guessed_terms.empty());
    EXPECT_TRUE(plan_search("find parse_config usages").guessed_terms.empty());
    EXPECT_TRUE(plan_search("show all files").guessed_terms.empty());
}

TEST(SearchPlan, ListsAreWhole) {
    for (auto word : STOP_WORDS)
        EXPECT_FALSE(word.empty());
    EXPECT_EQ(STOP_WORDS[56], "von");
    EXPECT_EQ(STOP_WORDS.back(), "zeig");
    EXPECT_EQ(KEYWORD_EXTENSIONS.back().keyword, "config");
}
