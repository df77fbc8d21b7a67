// Where a chat user could be left without the truth, in the real window under Xvfb: a failure in a
// thread longer than the window, a load that fails (in English and German, and at the smallest window),
// the real server ended after it loaded its model, the context warning of each turn that drops history,
// an answer still running in a conversation shown again, the stacked conversation list at the smallest
// window, and German texts in their controls (and Send in the window) at the default and the smallest
// window. A damaged model file has its own suite file (damaged_model_e2e_test.cpp).
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <test_support/eventually.h>
#include <test_support/gguf_writer.h>
#include <test_support/real_llama.h>

#include "desktop_window.h"
#include "on_screen.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopWindow;
using test::DriverSession;
using test::streamed_answer;

// The least height of the thread's scrolling part that still shows a panel or two messages to a person
// (the smallest window, 520 pixels high, with the stacked conversation list, the banners and the composer).
constexpr double kThreadRoom = 120;

// The thread keeps room for at least one message beside the banners, once the layout has settled.
void expect_thread_room(DesktopWindow& window) {
    auto const room = window.driver().wait_until(
        "document.querySelector('[data-testid=thread-scroll]')?.clientHeight ?? null",
        [](json const& height) { return height.is_number() && height.get<double>() >= kThreadRoom; });
    EXPECT_TRUE(room.is_number() && room.get<double>() >= kThreadRoom) << room.dump() << " " << window.page_text();
}

// An answer of `lines` paragraphs, `width` characters each.
json long_answer(int lines, std::size_t width = 60) {
    std::string text;
    for (int line = 0; line < lines; ++line)
        text += "Paragraph " + std::to_string(line) + " " + std::string(width, 'x') + "\n\n";
    return streamed_answer({{{"content", text}}});
}

TEST(ChatFaults, FailedAnswerInAThreadLongerThanTheWindowShowsItsBannerOnScreen) {
    DesktopWindow window(
        {.chat = json::array({long_answer(40),
                              long_answer(40),
                              {{"status", 500}, {"body", R"({"error": {"message": "the server fell over"}})"}}})});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    // Each question waits for its own answer: the first answer on screen must not let the second question's
    // wait pass before that turn has begun, or "Third" is typed behind "Second" still in the composer.
    int answers = 0;
    for (auto const* question : {"First", "Second"}) {
        window.send(question);
        ++answers;
        ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=message][data-role=assistant]').length === " +
                             std::to_string(answers)),
                  true);
        window.wait_until_idle();
    }
    ASSERT_EQ(d.run_sync("const s = document.querySelector('[data-testid=thread-scroll]');"
                         "return s.scrollHeight > 2 * s.clientHeight"),
              true);

    window.send("Third");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=chat-error]')", 60s), true) << window.page_text();
    window.wait_until_idle();
    // On screen: inside the viewport and the topmost element at its middle, not scrolled or covered away.
    test::expect_on_screen(d, "[data-testid=chat-error]");
    test::expect_on_screen(d, "[data-testid=chat-error-cause]");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=chat-error]').textContent"),
              "The AI runtime could not complete the request.");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=chat-error-cause]').textContent"),
              "The backend answered with status 500: the server fell over.");
    auto stored = window.stored_messages();
    ASSERT_EQ(stored.size(), 5u) << stored.dump();
    EXPECT_EQ(stored.back(), json::array({"user", "Third"}));
}

// The server exits while it loads, after printing its own log: the chat that asked for the model says,
// in the window's language, that it could not be loaded and why, and keeps the server's output (and any
// other English of the back end) folded away under "Technical details". In the smallest window the
// banner shows its cause whole and still leaves the thread room.
TEST(ChatFaults, AFailedLoadSaysWhyInTheWindowsLanguageAndTheOutputOnlyUnderTechnicalDetails) {
    auto const log_line = std::string("llama_model_load: error loading model: tensor data is not within bounds");
    struct Case {
        storage::Language language;
        std::string sentence;
        std::string cause_start;
        std::string details;
    };
    for (auto const& c :
         {Case{storage::Language::En, "The model could not be loaded.",
               "The inference server stopped while it was loading the model.", "Technical details"},
          Case{storage::Language::De, "Das Modell konnte nicht geladen werden.",
               "Der Inferenzserver hat sich beendet, während er das Modell lud.", "Technische Einzelheiten"}}) {
        SCOPED_TRACE(c.sentence);
        // Never healthy, so that it cannot load before it exits; its log is printed by then.
        DesktopWindow window({.server_script = {{"never_healthy", true},
                                                {"exit_after_ms", 300},
                                                {"startup_output", json::array({log_line})}},
                              .settings = [&](storage::AppSettings& s) { s.language = c.language; }});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        // Enough conversations that the stacked list takes all its height in the smallest window.
        for (int index = 0; index < 4; ++index)
            window.command("create_conversation", {{"title", "Conversation " + std::to_string(index)}});
        window.open_section(c.language == storage::Language::De ? "Modelle" : "Models");
        window.open_section("Chat");
        ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=conversation]').length === 4"), true);
        ASSERT_NO_FATAL_FAILURE(window.press_load_in_a_new_chat());
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=chat-error]')", 60s), true) << window.page_text();

        auto shown = d.run_sync(R"js(
            const details = document.querySelector("[data-testid=chat-error-details]");
            return {
              sentence: document.querySelector("[data-testid=chat-error]").textContent,
              cause: document.querySelector("[data-testid=chat-error-cause]")?.textContent ?? null,
              folded: details ? !details.open : null,
              summary: details?.querySelector("summary")?.textContent ?? null,
              raw: details?.querySelector("code")?.textContent ?? null,
            };
        )js");
        EXPECT_EQ(shown["sentence"], c.sentence) << shown.dump();
        ASSERT_TRUE(shown["cause"].is_string()) << shown.dump();
        EXPECT_TRUE(shown["cause"].get<std::string>().starts_with(c.cause_start)) << shown.dump();
        // The server's output is there, but only under "Technical details", which starts folded.
        EXPECT_EQ(shown["folded"], true) << shown.dump();
        EXPECT_EQ(shown["summary"], c.details) << shown.dump();
        EXPECT_NE(shown["raw"].get<std::string>().find(log_line), std::string::npos) << shown.dump();
        auto const visible = test::text_outside_details(d, "[data-testid=chat-banners]");
        for (auto const* english : {"llama_model_load", "backend", "exited", "status", "tiny-chat"})
            EXPECT_EQ(visible.find(english), std::string::npos) << english << " in " << visible;
        test::expect_on_screen(d, "[data-testid=chat-error]");

        // The smallest window: the banner's sentence and cause are in view whole, without scrolling inside
        // the banner, and the thread keeps room for its panel.
        ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
        test::expect_on_screen(d, "[data-testid=chat-error]");
        test::expect_whole_in_view(d, "[data-testid=chat-error-cause]");
        test::expect_on_screen(d, "[data-testid=composer]");
        expect_thread_room(window);
        test::expect_on_screen(d, "[data-testid=send-button]");
        test::expect_page_fixed(d);
    }
}

// The build folder holding the desktop program (…/apps/desktop/quelvarn-desktop), where scripts/e2e
// installs the real llama-server.
std::filesystem::path build_root() {
    return std::filesystem::path(test::kDesktopApp).parent_path().parent_path().parent_path();
}

// The real llama-server loads the chosen model (a tiny one with random weights); then its process is
// ended by its id, as a crash ends it. The chat names that failure with its cause line in the window's
// language, in view whole at the default and the smallest window, and loads the same model again.
TEST(ChatFaults, AModelWhoseServerDiedIsNamedWithItsCauseAndLoadedAgain) {
    auto const server = test::real_llama_server(build_root());
    auto const vocabulary = test::real_llama_vocabulary();
    if (!std::filesystem::exists(server) || !std::filesystem::exists(vocabulary))
        GTEST_SKIP() << "llama-server or its vocabulary is missing (scripts/build-llama-server)";
    auto model = test::tiny_llama_model(
        {vocabulary, "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}{% endfor %}<|assistant|>"});
    ASSERT_TRUE(is_ok(model));
    struct Case {
        storage::Language language;
        std::string sentence;
        std::string cause;
        std::string title;
    };
    for (auto const& c :
         {Case{storage::Language::En, "The runtime reported a failure.",
               "The inference server stopped unexpectedly while the model was loaded. Load the model again to go on.",
               "The model is not running"},
          Case{storage::Language::De, "Die Laufzeit hat einen Fehler gemeldet.",
               "Der Inferenzserver hat sich unerwartet beendet, während das Modell geladen war. Lade das Modell "
               "erneut, um weiterzumachen.",
               "Das Modell läuft nicht"}}) {
        SCOPED_TRACE(c.title);
        DesktopWindow window({.settings =
                                  [&](storage::AppSettings& s) {
                                      s.language = c.language;
                                      // One server thread keeps its start quick on a busy machine.
                                      s.threads_override = 1;
                                  },
                              .prepare =
                                  [&](std::filesystem::path const& data) {
                                      auto installed = test::install_model(
                                          data / "models", {.id = test::kChatModelId, .name = "Tiny Chat"},
                                          model->bytes());
                                      ASSERT_TRUE(is_ok(installed));
                                  },
                              .llama_server = server.string()});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(window.open_chat_with_model_loaded());
        auto const loaded = window.command("get_runtime_status");
        ASSERT_EQ(loaded["state"], "ready") << loaded.dump();
        auto const pid = loaded["pid"].get<pid_t>();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);

        // The shell's next status poll hears of it: the banner and the panel say so together.
        auto const cause_css = std::string("[data-testid=chat-runtime-failure-cause]");
        auto const told = json{{"[data-testid=chat-runtime-failure]", c.sentence},
                               {cause_css, c.cause},
                               {"[data-testid=blocked-panel] h2", c.title}};
        ASSERT_EQ(d.wait_for("Object.entries(" + told.dump() +
                             ").every(([css, text]) => document.querySelector(css)?.textContent === text)"),
                  true)
            << window.page_text();
        auto const visible = test::text_outside_details(d, "[data-testid=chat-banners]");
        for (auto const* english : {"backend", "exited", "status", "tiny-chat"})
            EXPECT_EQ(visible.find(english), std::string::npos) << english << " in " << visible;
        test::expect_whole_in_view(d, cause_css);
        // The smallest window: the cause is still in view whole, without scrolling inside the banner.
        ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
        test::expect_whole_in_view(d, cause_css);
        test::expect_on_screen(d, "[data-testid=blocked-panel] [data-testid=load-candidate]");
        expect_thread_room(window);

        // Load in the panel starts the same model again, on a new server.
        test::press(d, "[data-testid=blocked-panel] [data-testid=load-candidate]");
        ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=blocked-panel]') && "
                             "!document.querySelector('" +
                                 cause_css + "')",
                             60s),
                  true)
            << window.page_text();
        auto const again = window.command("get_runtime_status");
        EXPECT_EQ(again["state"], "ready") << again.dump();
        EXPECT_EQ(again["model_id"], test::kChatModelId);
        EXPECT_NE(again["pid"], loaded["pid"]);
    }
}

// Each answer alone is longer than the planned context, so every turn after the first leaves
// older messages out; each such turn shows the warning after its answer has ended.
TEST(ChatFaults, EveryTurnThatDropsHistoryShowsTheWarning) {
    DesktopWindow window({.chat = json::array({long_answer(60, 200)}),
                          .settings = [](storage::AppSettings& s) { s.context_length_override = 2048; }});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    for (int turn = 1; turn <= 5; ++turn) {
        SCOPED_TRACE(turn);
        window.send("Question " + std::to_string(turn));
        auto const answers = "document.querySelectorAll('[data-testid=message][data-role=assistant]').length === " +
                             std::to_string(turn);
        ASSERT_EQ(d.wait_for(answers, 60s), true) << window.page_text();
        window.wait_until_idle();
        auto warning = d.run_sync("return document.querySelector('[data-testid=chat-warning]')?.textContent ?? null");
        if (turn == 1)
            EXPECT_TRUE(warning.is_null()) << warning.dump();
        else
            EXPECT_TRUE(warning.is_string()) << window.page_text();
    }
}

// Clicks the conversation of that title in the side list, as the user would.
void open_conversation(DesktopWindow& window, std::string const& title) {
    auto& d = window.driver();
    auto marked = d.run_sync(R"js(
        document.querySelectorAll("[data-e2e-pick]").forEach((e) => e.removeAttribute("data-e2e-pick"));
        const entry = [...document.querySelectorAll("[data-testid=conversation]")]
          .find((e) => e.textContent.includes(")js" +
                             title + R"js("));
        entry?.setAttribute("data-e2e-pick", "");
        return !!entry;
    )js");
    ASSERT_EQ(marked, true) << window.page_text();
    test::press(d, "[data-e2e-pick]");
}

// The first answer holds the server until it is stopped, so the second waits behind it.
TEST(ChatFaults, ARunningAnswerStaysInSightWhenItsConversationIsShownAgain) {
    DesktopWindow window({.chat = json::array({{{"events", json::array({{{"content", "Slowly"}}, {{"stall", true}}})}},
                                               streamed_answer({{{"content", "Second answer"}}})})});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    window.send("First question");
    auto const streaming = "document.querySelector('[data-testid=streaming-answer]')?.textContent.includes('Slowly') "
                           "&& !!document.querySelector('[data-testid=stop-button]')";
    ASSERT_EQ(d.wait_for(streaming, 60s), true) << window.page_text();

    test::press(d, "[data-testid=new-chat]");
    ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=streaming-answer]') && "
                         "!!document.querySelector('[data-testid=send-button]')"),
              true)
        << window.page_text();
    window.send("Second question");
    // Waiting shows before the send's reply; the emptied composer tells that the reply has come.
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=waiting]')?.textContent === "
                         "'Waiting for the answer in “First question” to finish…' && "
                         "document.querySelector('[data-testid=composer]').value === ''"),
              true)
        << window.page_text();

    ASSERT_NO_FATAL_FAILURE(open_conversation(window, "First question"));
    ASSERT_EQ(d.wait_for(streaming), true) << window.page_text();
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=send-button]')"), false);
    // Enter in the composer starts no second answer here.
    auto composer = d.element("[data-testid=composer]");
    d.type(composer, std::string("Again") + DriverSession::kEnterKey);
    EXPECT_EQ(d.wait_for_value("document.querySelector('[data-testid=composer]').value", "Again"), "Again");
    EXPECT_EQ(window.command("list_running_answers").size(), 2u);

    auto answer_shown = [&](std::string const& text) {
        return d.wait_for("[...document.querySelectorAll('[data-testid=message][data-role=assistant]')]"
                          ".some((m) => m.textContent.includes('" +
                              text + "'))",
                          60s);
    };
    test::press(d, "[data-testid=stop-button]");
    ASSERT_EQ(answer_shown("Slowly"), true) << window.page_text();
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=send-button]')"), true) << window.page_text();
    ASSERT_NO_FATAL_FAILURE(open_conversation(window, "Second question"));
    ASSERT_EQ(answer_shown("Second answer"), true) << window.page_text();
    json running;
    EXPECT_TRUE(test::eventually(
        [&] {
            running = window.command("list_running_answers");
            return running == json::array();
        },
        test::kPatience))
        << running.dump();
    // Both answers have ended, so a question that the Enter above had sent would be stored by now.
    std::vector<std::string> questions;
    for (auto const& conversation : window.command("list_conversations"))
        for (auto const& message : window.command("list_messages", {{"conversationId", conversation["id"]}}))
            if (message["role"] == "user")
                questions.push_back(message["content"]);
    std::sort(questions.begin(), questions.end());
    EXPECT_EQ(json(questions), json::array({"First question", "Second question"}));
}

// Badges, buttons and one-line placeholders whose text is wider than their box, in the shown view.
constexpr char const* kOverflowingTexts = R"js((() => {
    const measure = document.createElement("canvas").getContext("2d");
    const over = [];
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    for (const e of document.querySelectorAll(".badge, button")) {
      if (shown(e) && e.scrollWidth > e.clientWidth)
        over.push(`${e.className}: "${e.textContent}" ${e.scrollWidth} > ${e.clientWidth}`);
    }
    for (const e of document.querySelectorAll("input[placeholder]")) {
      if (!shown(e) || e.value !== "" || e.placeholder === "") continue;
      const style = getComputedStyle(e, "::placeholder");
      measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needed = measure.measureText(e.placeholder).width;
      if (needed > room + 0.5) over.push(`${e.id || e.className}: "${e.placeholder}" ${needed} > ${room}`);
    }
    return over;
  })())js";

// What would make the window scroll sideways: a scrolling box (the page itself included) wider inside
// than its view, and text that runs past the window's right edge, whatever clips it.
constexpr char const* kSidewaysTexts = R"js((() => {
    const over = [];
    const width = window.innerWidth;
    const page = document.scrollingElement;
    if (page.scrollWidth > width) over.push(`the page: ${page.scrollWidth} > ${width}`);
    for (const e of document.querySelectorAll("body *")) {
      const sideways = getComputedStyle(e).overflowX;
      if ((sideways === "auto" || sideways === "scroll") && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1)
        over.push(`${e.tagName.toLowerCase()}.${e.className} scrolls: ${e.scrollWidth} > ${e.clientWidth}`);
    }
    const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      if (node.textContent.trim() === "") continue;
      range.selectNodeContents(node);
      const end = Math.max(0, ...[...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.right));
      if (end > width + 1) over.push(`"${node.textContent.trim().slice(0, 60)}" ends at ${Math.round(end)} > ${width}`);
    }
    return over;
  })())js";

// How many findings `check` reports while the markup `html` is planted in the page.
int planted_findings(test::DriverSession& d, std::string const& html, char const* check) {
    auto const found =
        d.run_sync("const box = document.createElement('div'); box.innerHTML = " + json(html).dump() +
                   "; document.body.append(box); const over = " + check + "; box.remove(); return over.length;");
    return found.is_number() ? found.get<int>() : -1;
}

// Views fill in as their data arrives: the reading once it is empty, or the last one when the wait ends.
json settled(test::DriverSession& d, char const* check) {
    auto const deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (true) {
        auto over = d.run_sync(std::string("return ") + check);
        if ((over.is_array() && over.empty()) || std::chrono::steady_clock::now() >= deadline)
            return over;
        std::this_thread::sleep_for(100ms);
    }
}

// At the smallest window the list stacks above the thread: it still shows three whole conversations,
// and the thread keeps Send in the window.
TEST(ChatFaults, TheStackedConversationListShowsThreeRowsAtTheSmallestWindow) {
    DesktopWindow window;
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    for (int index = 0; index < 6; ++index)
        window.command("create_conversation", {{"title", "Conversation " + std::to_string(index)}});
    ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
    // The view reads its list when it is shown.
    window.open_section("Models");
    window.open_section("Chat");
    ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=conversation]').length === 6"), true)
        << window.page_text();
    auto const whole_rows = d.wait_until(R"js((() => {
        const list = document.querySelector(".chat-list__body").getBoundingClientRect();
        return [...document.querySelectorAll("[data-testid=conversation]")]
          .map((row) => row.getBoundingClientRect())
          .filter((row) => row.top >= list.top && row.bottom <= list.bottom).length;
      })())js",
                                         [](json const& rows) { return rows.get<int>() >= 3; });
    EXPECT_GE(whole_rows.get<int>(), 3) << window.page_text();
    test::press(d, "[data-testid=conversation]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=send-button]')"), true) << window.page_text();
    test::expect_on_screen(d, "[data-testid=send-button]");
    test::expect_on_screen(d, "[data-testid=chat-search]");
    test::expect_page_fixed(d);
}

// Every view in German, at the default size and at 640×520: no text wider than its control, and no view
// that scrolls sideways.
TEST(ChatFaults, GermanTextsFitTheirControlsAtTheDefaultAndTheSmallestWindow) {
    // The server exits at once, so loading fails and the failed runtime's badge is shown.
    DesktopWindow window({.server_script = {{"exit_after_ms", 0}},
                          .settings = [](storage::AppSettings& s) { s.language = storage::Language::De; }});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_NO_FATAL_FAILURE(window.press_load_in_a_new_chat());
    ASSERT_EQ(d.wait_for("!!document.querySelector('.sidebar .badge--danger')", 60s), true) << window.page_text();

    // The checks themselves see a cut button and a cut placeholder, and a scrolling box too wide inside
    // and a line that runs off the window.
    EXPECT_EQ(planted_findings(
                  d,
                  R"(<button style="width: 40px; white-space: nowrap; overflow: hidden">)"
                  R"(Automatisch erkennen</button><input style="width: 40px" placeholder="Automatisch erkennen">)",
                  kOverflowingTexts),
              2);
    EXPECT_GE(planted_findings(d,
                               R"(<div style="width: 40px; overflow-x: auto"><div style="width: 80px">x</div></div>)"
                               R"(<p style="position: fixed; left: 0; top: 0; white-space: nowrap">)" +
                                   std::string(60 * 4, 'M') + "</p>",
                               kSidewaysTexts),
              2);

    auto const sections = d.run_sync("return [...document.querySelectorAll('nav button[title]')].map(b => b.title)");
    ASSERT_GE(sections.size(), 5u) << sections.dump();
    for (bool const smallest : {false, true}) {
        if (smallest) {
            ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
        }
        for (auto const& section : sections) {
            auto const title = section.get<std::string>();
            SCOPED_TRACE(title + (smallest ? " at 640x520" : " at the default size"));
            window.open_section(title);
            ASSERT_EQ(
                d.wait_for("!!document.querySelector(\"nav button[title='" + title + "'][aria-current='page']\")"),
                true);
            EXPECT_EQ(settled(d, kOverflowingTexts), json::array());
            // Long texts wrap inside their cards: nothing scrolls sideways.
            EXPECT_EQ(settled(d, kSidewaysTexts), json::array());
            test::expect_page_fixed(d);
        }
        // Back in the chat, its conversation is chosen again: the composer's Send is in the window.
        window.open_section(sections[0].get<std::string>());
        test::press(d, "[data-testid=conversation]");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=send-button]')"), true) << window.page_text();
        test::expect_on_screen(d, "[data-testid=send-button]");
    }
}

} // namespace
} // namespace quelvarn
