// The documents and folder-agent views of the desktop program in the real window under Xvfb, with
// the scripted llama-server serving a loaded model and the dialog stand-in choosing files and
// folders: a summary streams into the result card and is exported; a summary stopped in its first
// reading pass says so; a granted folder is searched and a hit is previewed; a search without a model
// is not called a guess. Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <test_support/driver_session.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "on_screen.h"
#include "stored_settings.h"
#include "test_paths.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DriverSession;

// The id the model is installed and selected under, and the id each test passes to start_runtime.
constexpr char const* kModelId = "tiny-docs";

// Unlike the header's streamed_answer, this takes plain text pieces and follows each one with a
// 400 ms pause, so the answer visibly streams. For example, {"a", "b"} gives five events: content
// a, sleep, content b, sleep, finish_reason stop.
json streamed_answer(std::vector<std::string> const& pieces) {
    json events = json::array();
    for (auto const& piece : pieces) {
        events.push_back({{"content", piece}});
        events.push_back({{"sleep_ms", 400}});
    }
    events.push_back({{"finish_reason", "stop"}});
    return {{"events", std::move(events)}, {"done", true}};
}

// With model_chosen false, nothing is installed and selected_model_id keeps its default.
struct WindowOptions {
    bool model_chosen = true; // else no model is installed or chosen
    storage::Language language = storage::Language::En;
};

// One start of the program past onboarding, with the model chosen (not loaded), the scripted server
// answering chat requests with `chat` in turn, and the dialogs answered from a file the test writes.
class Window {
public:
    // Every environment entry is made before m_driver, so the program the driver starts sees them.
    // Members are destroyed in reverse order: first the driver session, then the environment
    // entries, then the temporary folder.
    explicit Window(json const& chat, WindowOptions options = {}) {
        m_env.emplace_back("HOME", m_folder.path().c_str());
        m_env.emplace_back("XDG_DATA_HOME", (m_folder / "data-home").c_str());
        m_env.emplace_back("QUELVARN_WINDOW_AUTOMATION", "1");
        m_env.emplace_back("QUELVARN_LLAMA_SERVER", QUELVARN_FAKE_LLAMA_SERVER);
        // The script holds only the chat answers; there are no other script members here.
        m_env.emplace_back("QUELVARN_FAKE_LLAMA_SCRIPT", json{{"chat", chat}}.dump().c_str());
        m_env.emplace_back("QUELVARN_TEST_DIALOGS", (m_folder / "dialog-answers.jsonl").c_str());
        m_env.emplace_back("QUELVARN_TEST_DIALOGS_ASKED", (m_folder / "dialogs-asked.jsonl").c_str());
        auto data = m_folder / "data-home" / "com.quelvarn.desktop";
        storage::AppSettings settings;
        if (options.model_chosen) {
            // EXPECT rather than ASSERT, so a failed install is reported but the window still
            // starts.
            EXPECT_TRUE(is_ok(test::install_model(data / "models", {.id = kModelId}, test::llama_header())));
            settings.selected_model_id = kModelId;
        }
        settings.auto_load_last_model = false;
        settings.language = options.language;
        // Stored before the program starts, so the program reads these settings when it starts.
        test::store_settings_before_start(data, settings);
        m_driver = std::make_unique<DriverSession>(QUELVARN_DESKTOP_APP);
    }

    DriverSession& driver() { return *m_driver; }
    std::filesystem::path const& folder() const { return m_folder.path(); }

    // The next native dialog answers `path`.
    void answer_next_dialog(std::filesystem::path const& path) {
        // Opened for appending with one JSON string per line, so several calls queue answers that
        // are used in the order written.
        std::ofstream(m_folder / "dialog-answers.jsonl", std::ios::app) << json(path.string()).dump() << "\n";
    }

    // What each dialog was asked, in order.
    std::vector<json> dialogs_asked() const {
        std::vector<json> asked;
        // A missing file gives an empty list.
        std::ifstream in(m_folder / "dialogs-asked.jsonl");
        for (std::string line; std::getline(in, line);)
            asked.push_back(json::parse(line, nullptr, false));
        return asked;
    }

    // Returns null when the reply has no "ok", after the EXPECT has already failed the test.
    json command(std::string const& name, json args = json::object()) {
        auto reply = m_driver->invoke(name, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
        return reply.value("ok", json());
    }

    // Does not wait for the button: it must already be on the page, or the assertion fails and
    // prints the page text. The title must be given in the window's language.
    void open_view(std::string const& title) {
        auto button = m_driver->element("button[title='" + title + "']");
        ASSERT_FALSE(button.empty()) << m_driver->run_sync("return document.body.innerText").dump();
        m_driver->click(button);
    }

    // Gives an empty string both when nothing matches and when the text is empty, so callers
    // cannot tell the two apart.
    std::string text_of(std::string const& css) {
        auto text = m_driver->run_sync("return document.querySelector('" + css + "')?.textContent ?? null");
        return text.is_string() ? text.get<std::string>() : "";
    }

    std::string page_text() { return m_driver->run_sync("return document.body.innerText").dump(); }

private:
    test::TempDir m_folder;
    std::list<test::ScopedEnv> m_env;
    std::unique_ptr<DriverSession> m_driver;
};

TEST(DocumentsWindow, SummaryStreamsIntoTheResultAndIsExportedUnderTheTasksName) {
    // The answer holds after its first piece until the test has seen that piece shown (a gate file).
    test::TempDir gates;
    // The server sends "Sales" and then blocks until the file gates/shown exists. This lets the
    // test check a partly streamed result before the rest arrives.
    json const gated = {{"events",
                         {{{"content", "Sales"}},
                          {{"wait_for_file", (gates / "shown").string()}},
                          {{"content", " rose"}},
                          {{"content", " sharply."}},
                          {{"finish_reason", "stop"}}}},
                        {"done", true}};
    Window window(json::array({gated}));
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    auto const notes = window.folder() / "notes.txt";
    test::write_text_file(notes, "The quarterly report covers sales.\n\nSales rose in every region.\n");
    // The model is started through the bridge command, so the test does not need the load button.
    window.command("start_runtime", {{"modelId", kModelId}, {"acceptRisk", false}});

    window.open_view("Documents");
    window.answer_next_dialog(notes);
    test::press(d, "[data-testid=documents-open]");
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=document-entry] .documents__name')?.textContent"),
              "notes.txt")
        << window.page_text();
    // The plan is read once the shell's status poll shows the model ready.
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=plan-line]')?.textContent", 60s),
              "The whole document was read.")
        << window.page_text();

    test::press(d, "[data-testid=task-summarize]");
    // Run stays disabled until the chosen task is ready, so pressing it earlier would do nothing.
    ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=task-run]').disabled"), true) << window.page_text();
    test::press(d, "[data-testid=task-run]");
    // The first piece is shown before the answer ends.
    ASSERT_EQ(d.wait_for("(text => text.includes('Sales') && !text.includes('rose'))("
                         "document.querySelector('[data-testid=result-text]')?.textContent ?? '')",
                         60s),
              true)
        << window.page_text();
    // Writing the gate file releases the remaining pieces and the stop.
    test::write_text_file(gates / "shown", "");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=result-export]')", 60s), true) << window.page_text();

    // The three pieces joined: "Sales" + " rose" + " sharply.".
    EXPECT_EQ(window.text_of("[data-testid=result-text]"), "Sales rose sharply.");
    EXPECT_EQ(window.text_of("[data-testid=result-coverage]"), "The whole document was read.");

    auto const target = window.folder() / "exports" / "chosen.md";
    std::filesystem::create_directories(target.parent_path());
    window.answer_next_dialog(target);
    test::press(d, "[data-testid=result-export]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=documents-saved]')?.textContent"),
              "Saved to " + target.string())
        << window.page_text();
    // value_or gives a readable mismatch if the export file was never written.
    EXPECT_EQ(core::read_file(target).value_or("<missing>"), "Sales rose sharply.");

    // Exactly two dialogs: the open dialog, then the save dialog. The save dialog's default name
    // joins the document's stem and the task, giving notes-summarize.md.
    auto const asked = window.dialogs_asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], json::parse(R"({"dialog":"open","title":"Open a document"})"));
    EXPECT_EQ(asked[1],
              json::parse(R"({"dialog":"save","title":"Save this result","defaultPath":"notes-summarize.md"})"));
}

// A summary of a document too long for one pass, stopped while its first reading pass runs: nothing of
// the answer is written yet, and the result says that the run stopped, and where.
TEST(DocumentsWindow, ASummaryStoppedInItsReadingPassesSaysItStopped) {
    test::TempDir gates;
    // This answer sends "Notes" and then waits for the file gates/go with no finish event. The
    // reading pass therefore stays running until the test releases it.
    json const held = {{"events", {{{"content", "Notes"}}, {{"wait_for_file", (gates / "go").string()}}}},
                       {"done", true}};
    Window window(json::array({held}));
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    std::string text;
    // Each paragraph is about 650 characters: a 36-character phrase, the number, 600 'w's and a
    // blank line. Reaching 400,000 characters takes some 600 paragraphs, which is enough to need
    // more than one pass.
    for (int paragraph = 0; text.size() < 400'000; ++paragraph)
        text += "Paragraph " + std::to_string(paragraph) + " tells of sales in one more region. " +
                std::string(600, 'w') + "\n\n";
    auto const report = window.folder() / "long.txt";
    test::write_text_file(report, text);
    window.command("start_runtime", {{"modelId", kModelId}, {"acceptRisk", false}});

    window.open_view("Documents");
    window.answer_next_dialog(report);
    test::press(d, "[data-testid=documents-open]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plan-line]')", 60s), true) << window.page_text();
    test::press(d, "[data-testid=task-run]");
    auto const progress = d.wait_for(
        "(/^Part 1 of ([2-9]|\\d\\d+)$/.exec(document.querySelector('[data-testid=task-progress]')?.textContent ?? '') "
        "?? [null])[0]",
        60s);
    ASSERT_TRUE(progress.is_string()) << window.page_text();
    // Stop is pressed while the first pass is held at its gate.
    test::press(d, "[data-testid=task-stop]");
    auto const stopped = d.wait_for("document.querySelector('[data-testid=result-stopped]')?.textContent", 60s);
    // The gate is released only after the stop has been seen, so the server does not stay blocked
    // after the test.
    test::write_text_file(gates / "go", "");

    // Takes the total from the progress text. For example, "Part 1 of 7" gives "7".
    auto const total = progress.get<std::string>().substr(std::string("Part 1 of ").size());
    EXPECT_EQ(stopped, "Stopped at part 1 of " + total + ", before any text was written.") << window.page_text();
    // The result card must not fall back to its empty-state hint.
    EXPECT_EQ(window.text_of("[data-testid=document-result]").find("Choose a task and press Run."), std::string::npos);
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=task-run]')"), true);
}

TEST(AgentWindow, GrantedFolderIsSearchedAndAHitIsPreviewed) {
    // One answer that cites its source as [1].
    Window window(json::array({streamed_answer({"The invoice is in notes/march.txt [1]."})}));
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    auto const project = window.folder() / "proj";
    std::filesystem::create_directories(project / "notes");
    test::write_text_file(project / "notes" / "march.txt",
                          "Budget for March\nrent paid\ninvoice 42 is due on Friday\nask Dana about it\n");
    test::write_text_file(project / "other.txt", "nothing to see\n");

    window.open_view("Agent");
    // Search stays disabled until a folder is granted.
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=agent-search]')?.disabled"), true);
    window.answer_next_dialog(project);
    test::press(d, "[data-testid=agent-add-folder]");
    EXPECT_EQ(d.wait_for("document.querySelector('[role=dialog] h2')?.textContent"),
              "Allow read-only access to \u201cproj\u201d?")
        << window.page_text();
    // Choosing the folder only asks for confirmation; the grant is made when the confirm button is
    // clicked.
    EXPECT_EQ(window.dialogs_asked().at(0),
              json::parse(R"({"dialog":"folder","title":"Choose a folder Quelvarn may read"})"));
    // The confirm button is found by its English text, so this step assumes the English interface.
    d.run_sync("[...document.querySelectorAll('[role=dialog] button')]"
               ".find(b => b.textContent === 'Allow read-only access').click()");
    ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=agent-grant]').length"), 1) << window.page_text();

    d.type(d.element("[data-testid=agent-question-input]"), "where is \"invoice 42\"");
    ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=agent-search]')?.disabled"), true);
    test::press(d, "[data-testid=agent-search]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=agent-answer]')", 60s), true) << window.page_text();

    // The steps come as events of their own, beside the answer.
    auto actions = d.wait_until(
        "[...document.querySelectorAll('[data-testid=agent-step] .agent__action')].map(a => a.textContent)",
        [](json const& shown) { return shown.is_array() && shown.size() >= 3; });
    ASSERT_TRUE(actions.is_array() && actions.size() >= 3) << actions.dump();
    EXPECT_EQ(json(std::vector<json>(actions.begin(), actions.begin() + 3)),
              json::parse(R"(["plan","search","found"])"))
        << actions.dump();
    auto hits = d.run_sync("return [...document.querySelectorAll('[data-testid=agent-hit]')].map(h => h.innerText)");
    // Exactly one hit, because other.txt does not contain the quoted phrase.
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    auto const hit = hits[0].get<std::string>();
    EXPECT_NE(hit.find("notes/march.txt"), std::string::npos) << hit;
    EXPECT_NE(hit.find("invoice 42 is due on Friday"), std::string::npos) << hit;

    test::press(d, "[data-testid=agent-hit] button");
    auto preview = d.wait_for("document.querySelector('[data-testid=agent-preview-text]')?.textContent");
    ASSERT_TRUE(preview.is_string()) << window.page_text();
    EXPECT_NE(preview.get<std::string>().find("invoice 42 is due on Friday"), std::string::npos) << preview.dump();
    // The preview shows march.txt only; no text from other.txt appears in it.
    EXPECT_EQ(preview.get<std::string>().find("nothing to see"), std::string::npos) << preview.dump();
    EXPECT_NE(window.text_of("[data-testid=agent-preview] .card__title").find("notes/march.txt"), std::string::npos);
}

// Without a model the agent only searches: its answer card says so, and does not call the search's
// results a guess, in either language, though the search term was guessed.
TEST(AgentWindow, ASearchWithoutAModelIsNotCalledAGuess) {
    struct Case {
        storage::Language language;
        std::string search_only;
        std::string guess;
    };
    // Each language gets a fresh window with its own folder and settings.
    for (auto const& c :
         {Case{storage::Language::En,
               "No model is loaded, so Quelvarn only searched the files. Load a model to get a written answer.",
               "This answer is a guess."},
          Case{storage::Language::De,
               "Es ist kein Modell geladen, daher hat Quelvarn nur die Dateien durchsucht. Lade ein Modell, um eine "
               "ausformulierte Antwort zu erhalten.",
               "Diese Antwort ist eine Vermutung."}}) {
        SCOPED_TRACE(c.guess);
        // An empty chat script, and no model installed or chosen.
        Window window(json::array(), {.model_chosen = false, .language = c.language});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        auto const project = window.folder() / "proj";
        test::write_text_file(project / "march.txt", "Budget for March\ninvoice 42 is due on Friday\n");
        // The folder is granted through the bridge command, so no dialog answer is needed.
        window.command("agent_add_folder", {{"path", project.string()}});

        window.open_view("Agent");
        ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=agent-grant]').length"), 1) << window.page_text();
        d.type(d.element("[data-testid=agent-question-input]"), "where is the invoice kept");
        test::press(d, "[data-testid=agent-search]");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=agent-hit]')", 60s), true) << window.page_text();
        // The notices must be exactly one: the search-only notice.
        EXPECT_EQ(d.run_sync("return [...document.querySelectorAll('[data-testid=agent-notices] .notice__content')]"
                             ".map((n) => n.textContent)"),
                  json::array({c.search_only}))
            << window.page_text();
        // Checked against the whole page, not just the notices.
        EXPECT_EQ(window.page_text().find(c.guess), std::string::npos) << window.page_text();
    }
}

} // namespace
} // namespace quelvarn
