// The desktop program itself in its window under Xvfb, driven through WebKitWebDriver: chat answers
// from the scripted llama-server, and the settings view. Every start gets its own HOME and data
// folder. Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <storage/database.h>
#include <storage/settings.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include <test_support/driver_session.h>

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DriverSession;

constexpr char const* kDesktopApp = QUELVARN_DESKTOP_APP;
constexpr char const* kModelId = "tiny-chat";

// A model file the scripted server can "load": a GGUF header with llama geometry, and its sidecar.
void install_model(std::filesystem::path const& models_dir) {
    ASSERT_TRUE(is_ok(test::install_model(models_dir, {.id = kModelId, .name = "Tiny Chat"}, test::llama_header())));
}

// One start of quelvarn-desktop under the driver: past onboarding, with the model chosen but not
// loaded, and the scripted server answering chat requests with `chat` (used in turn).
class DesktopWindow {
public:
    explicit DesktopWindow(json const& chat = json::array())
        : m_home("HOME", m_folder.path().c_str())
        , m_data_home("XDG_DATA_HOME", (m_folder / "data-home").c_str())
        , m_script("QUELVARN_FAKE_LLAMA_SCRIPT", json{{"chat", chat}}.dump().c_str()) {
        auto data = m_folder / "data-home" / "com.quelvarn.desktop";
        std::filesystem::create_directories(data / "models");
        install_model(data / "models");
        storage::AppSettings settings;
        settings.onboarding_completed = true;
        settings.selected_model_id = kModelId;
        settings.auto_load_last_model = false;
        settings.theme = storage::Theme::Light;
        auto database = storage::open_shared_database(data / "quelvarn.db");
        EXPECT_TRUE(is_ok(database));
        if (database) {
            EXPECT_TRUE(storage::store_settings(**database, settings).has_value());
        }
        m_driver = std::make_unique<DriverSession>(kDesktopApp);
    }

    DriverSession& driver() { return *m_driver; }

    // {ok: value} of a command the page's bridge sends; fails the test on a rejection.
    json command(std::string const& name, json args = json::object()) {
        auto reply = m_driver->invoke(name, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
        return reply.value("ok", json());
    }

    json settings() { return command("get_settings"); }

    // A new conversation with the chosen model loaded through the composer's load button.
    void open_chat_with_model_loaded() {
        auto& d = driver();
        auto new_chat = d.element("[data-testid=new-chat]");
        ASSERT_FALSE(new_chat.empty()) << d.log();
        d.click(new_chat);
        ASSERT_FALSE(d.element("[data-testid=composer]").empty());
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=load-candidate]')"), true)
            << d.run_sync("return document.body.innerText").dump();
        d.click(d.element("[data-testid=load-candidate]"));
        // The shell's status poll makes the composer usable; the blocked panel gives way to the start panel.
        ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=blocked-panel]')"), true);
    }

    // Types `text` into the composer and presses Send.
    void send(std::string const& text) {
        auto& d = driver();
        auto composer = d.element("[data-testid=composer]");
        ASSERT_FALSE(composer.empty());
        d.type(composer, text);
        ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=send-button]').disabled"), true)
            << d.run_sync("return document.body.innerText").dump();
        d.click(d.element("[data-testid=send-button]"));
    }

    // Waits until no answer is under way: nothing streaming, and Send shown again.
    void wait_until_idle() {
        ASSERT_EQ(driver().wait_for("!document.querySelector('[data-testid=streaming-answer]') && "
                                    "!document.querySelector('[data-testid=stop-button]') && "
                                    "!!document.querySelector('[data-testid=send-button]')"),
                  true);
    }

    // The stored messages of the one conversation, as [role, content] pairs.
    json stored_messages() {
        auto conversations = command("list_conversations");
        EXPECT_EQ(conversations.size(), 1u) << conversations.dump();
        if (conversations.empty())
            return json::array();
        json pairs = json::array();
        for (auto const& message : command("list_messages", {{"conversationId", conversations[0]["id"]}}))
            pairs.push_back({message["role"], message["content"]});
        return pairs;
    }

private:
    test::TempDir m_folder;
    test::ScopedEnv m_home;
    test::ScopedEnv m_data_home;
    test::ScopedEnv m_automation{"QUELVARN_WINDOW_AUTOMATION", "1"};
    test::ScopedEnv m_server{"QUELVARN_LLAMA_SERVER", QUELVARN_FAKE_LLAMA_SERVER};
    test::ScopedEnv m_script;
    std::unique_ptr<DriverSession> m_driver;
};

json streamed_answer(json events) {
    events.push_back({{"finish_reason", "stop"}});
    return {{"events", std::move(events)}, {"done", true}};
}

TEST(DesktopChat, AnswerStreamsPieceByPieceAndEndsAsOneStoredMessage) {
    DesktopWindow window(json::array({streamed_answer({{{"content", "Hello"}},
                                                       {{"sleep_ms", 400}},
                                                       {{"content", " there"}},
                                                       {{"sleep_ms", 400}},
                                                       {{"content", " friend"}},
                                                       {{"sleep_ms", 400}}})}));
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();

    // Every text the streaming answer shows, in order.
    d.run_sync(R"js(
        window.__streamed = [];
        new MutationObserver(() => {
          const answer = document.querySelector("[data-testid=streaming-answer]");
          const text = answer ? answer.textContent : null;
          if (text !== null && window.__streamed[window.__streamed.length - 1] !== text) window.__streamed.push(text);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        return null;
    )js");
    window.send("Say hello");
    // Send shows again before the answer starts; the finished answer is what ends the wait.
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=message][data-role=assistant]')"), true);
    window.wait_until_idle();

    auto streamed = d.run_sync("return window.__streamed");
    ASSERT_TRUE(streamed.is_array()) << streamed.dump();
    auto shown = [&](std::string const& piece, std::string const& not_yet) {
        for (auto const& text : streamed) {
            auto s = text.get<std::string>();
            if (s.find(piece) != std::string::npos && s.find(not_yet) == std::string::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(shown("Hello", "there")) << streamed.dump();
    EXPECT_TRUE(shown("Hello there", "friend")) << streamed.dump();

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
    DesktopWindow window(json::array({streamed_answer(
        {{{"content",
           "Do not [press here](javascript:alert(1)) but read [the guide](https://example.com/guide)."}}})}));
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

TEST(DesktopChat, FailedStreamShowsTheBackEndsTextAndStoresNoAnswer) {
    DesktopWindow window(json::array({{{"events",
                                        {{{"content", "Half an ans"}},
                                         {{"sleep_ms", 200}},
                                         {{"error", {{"message", "the model fell over"}, {"type", "server_error"}}}}}},
                                       {"done", false}}}));
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    window.open_chat_with_model_loaded();
    window.send("Try it");

    auto banner = d.wait_for("document.querySelector('[data-testid=chat-error]')?.textContent");
    EXPECT_EQ(banner, "runtime error: the backend answered: the model fell over");
    window.wait_until_idle();
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=message][data-role=assistant]').length"), 0);
    EXPECT_EQ(window.stored_messages(), json::parse(R"([["user", "Try it"]])"));
}

// ---- Settings ----

class DesktopSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(d.started()) << d.log();
        auto section = d.element("button[title='Settings']");
        ASSERT_FALSE(section.empty()) << d.run_sync("return document.body.innerText").dump();
        d.click(section);
        ASSERT_FALSE(d.element("#setting-context").empty());
    }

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
        EXPECT_EQ(window.settings()["context_length_override"], c.stored);
    }
    // Still shown after the view is left and opened again.
    d.click(d.element("button[title='Chat']"));
    d.click(d.element("button[title='Settings']"));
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
        EXPECT_EQ(d.wait_for(c.applied, 2s), true)
            << d.run_sync("return document.documentElement.outerHTML.slice(0, 300)");
        auto key = c.select == "setting-theme" ? "theme" : "language";
        EXPECT_EQ(window.settings()[key], c.value);
    }
}

} // namespace
} // namespace quelvarn
