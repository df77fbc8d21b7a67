// The desktop program itself in its window under Xvfb, driven through WebKitWebDriver: chat answers
// from the scripted llama-server, and the settings view. Every start gets its own HOME and data
// folder. Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <storage/database.h>
#include <storage/statement.h>
#include <test_support/eventually.h>
#include <test_support/temp_dir.h>

#include "desktop_window.h"
#include "on_screen.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopWindow;
using test::DriverSession;
using test::streamed_answer;

TEST(DesktopChat, AnswerStreamsPieceByPieceAndEndsAsOneStoredMessage) {
    // After each piece the answer waits for a gate file, which the test makes once it has seen the
    // piece on screen: no piece can overtake the one before, however slowly the page draws.
    test::TempDir gates;
    auto gate = [&](char const* name) { return json{{"wait_for_file", (gates / name).string()}}; };
    DesktopWindow window(
        {.chat = json::array({streamed_answer(
             {{{"content", "Hello"}}, gate("1"), {{"content", " there"}}, gate("2"), {{"content", " friend"}}})})});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();

    window.send("Say hello");
    auto shown = [&](std::string const& piece, std::string const& not_yet) {
        auto const text = "(document.querySelector('[data-testid=streaming-answer]') || {}).textContent || ''";
        return d.wait_for(fmt::format("({0}).includes('{1}') && !({0}).includes('{2}')", text, piece, not_yet));
    };
    ASSERT_EQ(shown("Hello", "there"), true) << window.page_text();
    test::write_text_file(gates / "1", "");
    ASSERT_EQ(shown("Hello there", "friend"), true) << window.page_text();
    test::write_text_file(gates / "2", "");
    // Send shows again before the answer starts; the finished answer is what ends the wait.
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=message][data-role=assistant]')"), true);
    window.wait_until_idle();

    auto on_screen = d.run_sync(R"js(
        return [...document.querySelectorAll("[data-testid=message]")].map((m) => [m.dataset.role, m.textContent]);
    )js");
    ASSERT_EQ(on_screen.size(), 2u) << on_screen.dump();
    EXPECT_EQ(on_screen[0][0], "user");
    EXPECT_NE(on_screen[0][1].get<std::string>().find("Say hello"), std::string::npos) << on_screen.dump();
    EXPECT_EQ(on_screen[1][0], "assistant");
    EXPECT_NE(on_screen[1][1].get<std::string>().find("Hello there friend"), std::string::npos) << on_screen.dump();
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=composer]').value"), "");

    EXPECT_EQ(window.stored_messages(), json::parse(R"([["user", "Say hello"], ["assistant", "Hello there friend"]])"));
}

TEST(DesktopChat, ScriptLinkInAnAnswerIsShownAsBlockedText) {
    DesktopWindow window(
        {.chat = json::array({streamed_answer(
             {{{"content",
                "Do not [press here](javascript:alert(1)) but read [the guide](https://example.com/guide)."}}})})});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    window.send("Links please");
    window.wait_until_idle();

    auto rendered = d.wait_for(R"js((() => {
        const answer = document.querySelector("[data-testid=message][data-role=assistant]");
        if (!answer) return null;
        return {
          blocked: [...answer.querySelectorAll(".markdown__blocked-link")].map((e) => e.textContent),
          links: [...answer.querySelectorAll("a")].map((a) => a.getAttribute("href")),
          scriptLinks: document.querySelectorAll("a[href^='javascript' i]").length,
        };
      })())js");
    ASSERT_TRUE(rendered.is_object()) << d.run_sync("return document.body.innerText").dump();
    EXPECT_EQ(rendered["blocked"], json::array({"press here"})) << rendered.dump();
    EXPECT_EQ(rendered["links"], json::array({"https://example.com/guide"})) << rendered.dump();
    EXPECT_EQ(rendered["scriptLinks"], 0) << rendered.dump();
}

TEST(DesktopChat, FailedStreamShowsItsSentenceWithTheBackEndsTextAndStoresNoAnswer) {
    DesktopWindow window(
        {.chat = json::array({{{"events",
                                {{{"content", "Half an ans"}},
                                 {{"sleep_ms", 200}},
                                 {{"error", {{"message", "the model fell over"}, {"type", "server_error"}}}}}},
                               {"done", false}}})});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    window.send("Try it");

    auto banner = d.wait_for("document.querySelector('[data-testid=chat-error]')?.textContent");
    EXPECT_EQ(banner, "The AI runtime could not complete the request.");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=chat-error-cause]')?.textContent"),
              "The backend answered: the model fell over.");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=chat-error-details] code')?.textContent"),
              "runtime error: the backend answered: the model fell over");
    window.wait_until_idle();
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=message][data-role=assistant]').length"), 0);
    EXPECT_EQ(window.stored_messages(), json::parse(R"([["user", "Try it"]])"));
}

// The German window creates each conversation as "Neuer Chat"; its first message names it, so two chats
// are two rows with their own titles, in the list and as stored.
TEST(DesktopChat, InGermanANewChatTakesItsFirstMessageAsItsTitle) {
    DesktopWindow window({.chat = json::array({streamed_answer({{{"content", "Am Hafen."}}}),
                                               streamed_answer({{{"content", "Gleich zwölf."}}})}),
                          .settings = [](storage::AppSettings& s) { s.language = storage::Language::De; }});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    // Each chat waits for its answer in view, so that the next step never overtakes the turn.
    auto const answered = "!!document.querySelector('[data-testid=message][data-role=assistant]')";
    window.send("Wo steht der Leuchtturm?");
    ASSERT_EQ(d.wait_for(answered), true) << window.page_text();
    window.wait_until_idle();
    test::press(d, "[data-testid=new-chat]");
    ASSERT_EQ(d.wait_for("document.querySelectorAll('[data-testid=conversation]').length === 2 && "
                         "!document.querySelector('[data-testid=message]')"),
              true)
        << window.page_text();
    window.send("Wie spät ist es?");
    ASSERT_EQ(d.wait_for(answered), true) << window.page_text();
    window.wait_until_idle();

    auto const rows = d.wait_for(R"js((() => {
        const titles = [...document.querySelectorAll("[data-testid=conversation] .chat-list__title")]
          .map((title) => title.textContent);
        return titles.includes("Neuer Chat") ? null : titles.sort();
      })())js");
    ASSERT_TRUE(rows.is_array()) << window.page_text();
    EXPECT_EQ(rows, json::parse(R"(["Wie spät ist es?", "Wo steht der Leuchtturm?"])"));
    std::vector<std::string> stored;
    for (auto const& conversation : window.command("list_conversations"))
        stored.push_back(conversation["title"]);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(json(stored), rows);
}

// ---- Settings ----

// A field shows a change at once and the page stores it after: the stored value, once it is `value`.
json stored_setting(DesktopWindow& window, std::string const& key, json const& value) {
    json seen;
    test::eventually(
        [&] {
            seen = window.settings()[key];
            return seen == value;
        },
        test::kPatience);
    return seen;
}

class DesktopSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(test::press(d, "button[title='Settings']"));
        ASSERT_FALSE(d.element("#setting-context").empty());
    }

    json stored(std::string const& key, json const& value) { return stored_setting(window, key, value); }

    DesktopWindow window;
    DriverSession& d = window.driver();
};

TEST_F(DesktopSettings, ContextFieldTakesWhatIsTypedAndShowsTheStoredClampedValue) {
    struct Case {
        std::string typed;
        int stored;
    };
    Case const cases[] = {{"100000", 100000}, {"200000", 131072}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.typed);
        auto field = d.element("#setting-context");
        d.post(d.session_path("/element/" + field + "/clear"), json::object());
        d.type(field, c.typed + DriverSession::kEnterKey);
        EXPECT_EQ(d.wait_for("document.querySelector('#setting-context').value === '" + std::to_string(c.stored) + "'"),
                  true)
            << d.run_sync("return document.querySelector('#setting-context').value");
        EXPECT_EQ(stored("context_length_override", c.stored), c.stored);
    }
    // Still shown after the view is left and opened again.
    test::press(d, "button[title='Chat']");
    test::press(d, "button[title='Settings']");
    EXPECT_EQ(d.wait_for("document.querySelector('#setting-context')?.value"), "131072");
}

TEST_F(DesktopSettings, ThemeAndLanguageApplyAtOnce) {
    struct Case {
        std::string select;
        std::string value;
        std::string applied; // the expression that shows the change on the page
    };
    Case const cases[] = {
        {"setting-theme", "dark", "document.documentElement.dataset.theme === 'dark'"},
        {"setting-theme", "light", "document.documentElement.dataset.theme === 'light'"},
        {"setting-language", "de",
         "document.documentElement.lang === 'de' && !!document.querySelector(\"button[title='Einstellungen']\")"},
        {"setting-language", "en",
         "document.documentElement.lang === 'en' && !!document.querySelector(\"button[title='Settings']\")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.select + " " + c.value);
        auto option = d.element("#" + c.select + " option[value='" + c.value + "']");
        ASSERT_FALSE(option.empty());
        d.click(option);
        EXPECT_EQ(d.wait_for(c.applied), true) << d.run_sync("return document.documentElement.outerHTML.slice(0, 300)");
        auto key = c.select == "setting-theme" ? "theme" : "language";
        EXPECT_EQ(stored(key, c.value), c.value);
    }
}

// The note or failure under the field of the control `id`, as a person reads it (without the technical
// details); "" when there is none.
std::string outcome_at(test::DriverSession& d, std::string const& id) {
    return test::text_outside_details(d, ".field:has(#" + id + ") .field__outcome");
}

std::string outcome_expression(std::string const& id) {
    return "document.querySelector('.field:has(#" + id + ") .field__outcome')?.textContent ?? ''";
}

// A number typed into a number field and left there is read as the window's language writes it, and held
// to the field's range when it must be, at the default and at the smallest window: the field shows the
// stored value, and a number stored other than typed says so under the field, with the range.
TEST(DesktopSettingsNumbers, ATypedNumberIsReadInTheWindowsLanguageAndAHeldOneSaysSo) {
    struct Case {
        std::string field;
        std::string key;
        std::string typed;
        int stored;
        std::string note; // "" for a number stored as typed
    };
    struct Language {
        storage::Language language;
        std::string settings;
        std::vector<Case> cases;
    };
    Language const languages[] = {
        {storage::Language::En,
         "Settings",
         {
             {"setting-context", "context_length_override", "8,192", 8192, ""},
             {"setting-threads", "threads_override", "1,000", 256,
              "Saved as 256: this field takes whole numbers from 1 to 256."},
             {"setting-threads", "threads_override", "2.5", 3,
              "Saved as 3: this field takes whole numbers from 1 to 256."},
             {"setting-context", "context_length_override", "-256", 256,
              "Saved as 256: this field takes whole numbers from 256 to 131,072."},
             {"setting-downloads", "max_concurrent_downloads", "-2", 1,
              "Saved as 1: this field takes whole numbers from 1 to 4."},
         }},
        {storage::Language::De,
         "Einstellungen",
         {
             {"setting-context", "context_length_override", "8.192", 8192, ""},
             {"setting-threads", "threads_override", "1.000", 256,
              "Als 256 gespeichert: Dieses Feld nimmt ganze Zahlen von 1 bis 256."},
             {"setting-context", "context_length_override", "32.768", 32768, ""},
             {"setting-threads", "threads_override", "2,5", 3,
              "Als 3 gespeichert: Dieses Feld nimmt ganze Zahlen von 1 bis 256."},
             {"setting-downloads", "max_concurrent_downloads", "-2", 1,
              "Als 1 gespeichert: Dieses Feld nimmt ganze Zahlen von 1 bis 4."},
         }},
    };
    for (auto const& l : languages) {
        SCOPED_TRACE(l.settings);
        DesktopWindow window({.settings = [&](storage::AppSettings& s) {
            s.language = l.language;
            s.threads_override = 4;
            s.context_length_override = 4096;
            s.max_concurrent_downloads = 3;
        }});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        window.open_section(l.settings);
        for (auto const& [width, height] : {std::pair{1280, 800}, std::pair{640, 520}}) {
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            for (auto const& c : l.cases) {
                SCOPED_TRACE(fmt::format("{} typed into {} at {}x{}", c.typed, c.field, width, height));
                auto field = d.element("#" + c.field);
                ASSERT_FALSE(field.empty()) << window.page_text();
                // Scrolled to as a person does: the driver scrolls a field only partly hidden at the top of
                // the view's own scrolling body no further, and then finds it covered by the header.
                d.run_sync("document.querySelector('#" + c.field + "').scrollIntoView({block: 'center'})");
                EXPECT_EQ(d.post(d.session_path("/element/" + field + "/clear"), json::object()), json());
                EXPECT_EQ(d.type(field, c.typed + DriverSession::kTabKey), json());
                EXPECT_EQ(
                    d.wait_for_value("document.querySelector('#" + c.field + "').value", std::to_string(c.stored)),
                    std::to_string(c.stored));
                EXPECT_EQ(stored_setting(window, c.key, c.stored), c.stored);
                EXPECT_EQ(d.wait_for_value(outcome_expression(c.field), c.note), c.note) << window.page_text();
                if (!c.note.empty())
                    test::expect_whole_in_view(d, ".field:has(#" + c.field + ") .field__outcome");
                EXPECT_EQ(d.wait_for_value("document.querySelectorAll('.notice--danger').length", 0), 0)
                    << window.page_text();
            }
        }
    }
}

// A change that cannot be saved, because another process holds the database's write lock, says so under
// the control that was changed, whole in view, in either language and at both window sizes; the control
// shows the stored value again, and no failure stands anywhere else in the view.
TEST(DesktopSettingsFailures, AChangeThatIsNotSavedSaysSoAtItsControlInView) {
    struct Language {
        storage::Language language;
        std::string settings;
        std::string failure;
    };
    Language const languages[] = {
        {storage::Language::En, "Settings",
         "This change was not saved. The local database could not complete the request."},
        {storage::Language::De, "Einstellungen",
         "Diese Änderung wurde nicht gespeichert. Die lokale Datenbank konnte die Anfrage nicht abschließen."},
    };
    for (auto const& l : languages) {
        SCOPED_TRACE(l.settings);
        DesktopWindow window({.settings = [&](storage::AppSettings& s) {
            s.language = l.language;
            s.threads_override = 4;
        }});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        window.open_section(l.settings);
        ASSERT_FALSE(d.element("#setting-threads").empty()) << window.page_text();

        auto database = storage::open_shared_database(window.data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        auto held = storage::lock_database(**database);
        ASSERT_TRUE(is_ok(held));
        ASSERT_TRUE(is_ok(storage::execute_statement(*held, "BEGIN EXCLUSIVE")));

        auto expect_failure_at = [&](std::string const& id) {
            auto const sentence = "document.querySelector('.field:has(#" + id +
                                  ") .field__outcome [data-testid=setting-failure]')?.textContent";
            EXPECT_EQ(d.wait_for_value(sentence, l.failure, 30s), l.failure) << window.page_text();
            EXPECT_EQ(outcome_at(d, id), l.failure);
            test::expect_whole_in_view(d, ".field:has(#" + id + ") .field__outcome");
            EXPECT_EQ(d.wait_for_value("document.querySelectorAll('.notice--danger').length", 1), 1)
                << window.page_text();
        };
        // Each size changes another control low in the view besides Threads: a select, then a switch.
        for (auto const& [width, height, other] :
             {std::tuple{1280, 800, "setting-memory-policy"}, std::tuple{640, 520, "setting-remote-ai"}}) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            auto threads = d.element("#setting-threads");
            d.run_sync("document.querySelector('#setting-threads').scrollIntoView({block: 'center'})");
            d.post(d.session_path("/element/" + threads + "/clear"), json::object());
            d.type(threads, std::string("2") + DriverSession::kTabKey);
            ASSERT_NO_FATAL_FAILURE(expect_failure_at("setting-threads"));
            EXPECT_EQ(d.wait_for_value("document.querySelector('#setting-threads').value", "4"), "4");

            if (std::string(other) == "setting-memory-policy") {
                auto option = d.element("#setting-memory-policy option[value='safe']");
                ASSERT_FALSE(option.empty());
                d.click(option);
                ASSERT_NO_FATAL_FAILURE(expect_failure_at(other));
                EXPECT_EQ(d.wait_for_value("document.querySelector('#setting-memory-policy').value", "balanced"),
                          "balanced");
            } else {
                ASSERT_NO_FATAL_FAILURE(test::press(d, "#setting-remote-ai"));
                ASSERT_NO_FATAL_FAILURE(expect_failure_at(other));
                EXPECT_EQ(d.wait_for_value("document.querySelector('#setting-remote-ai').getAttribute('aria-checked')",
                                           "false"),
                          "false");
            }
        }
        ASSERT_TRUE(is_ok(storage::execute_statement(*held, "ROLLBACK")));
        auto settings = window.settings();
        EXPECT_EQ(settings["threads_override"], 4) << settings.dump();
        EXPECT_EQ(settings["memory_policy"], "balanced") << settings.dump();
        EXPECT_EQ(settings["allow_remote_ai"], false) << settings.dump();
    }
}

} // namespace
} // namespace quelvarn
