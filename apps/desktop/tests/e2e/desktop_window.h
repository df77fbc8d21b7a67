#pragma once
// One start of quelvarn-desktop in its window under Xvfb, driven through WebKitWebDriver, for the
// desktop program's e2e suites: its own HOME and data folder, past the first run (unless asked
// otherwise), the model "tiny-chat" installed and chosen but not loaded, and the scripted
// llama-server answering chat requests with the given answers (used in turn). Settings, files and
// environment a test needs are given before the start, because WebKitWebDriver hands its
// environment to the window program.
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <storage/settings.h>
#include <test_support/driver_session.h>
#include <test_support/installed_model.h>
#include <test_support/temp_dir.h>

#include "on_screen.h"
#include "stored_settings.h"
#include "test_paths.h"

namespace quelvarn::test {

inline constexpr char const* kDesktopApp = QUELVARN_DESKTOP_APP;
inline constexpr char const* kChatModelId = "tiny-chat";

struct WindowStart {
    nlohmann::json chat = nlohmann::json::array();                       // the scripted server's answers
    nlohmann::json server_script = nlohmann::json::object();             // more members of its script
    std::function<void(storage::AppSettings&)> settings = {};            // changes to the stored settings
    std::function<void(std::filesystem::path const& data)> prepare = {}; // files in the data folder
    std::vector<std::pair<std::string, std::string>> env = {};
    std::string llama_server = QUELVARN_FAKE_LLAMA_SERVER; // the inference server program
    FirstRun first_run = FirstRun::Done;
};

class DesktopWindow {
public:
    explicit DesktopWindow(WindowStart start = {}) {
        m_env.emplace_back("HOME", m_folder.path().c_str());
        m_env.emplace_back("XDG_DATA_HOME", (m_folder / "data-home").c_str());
        m_env.emplace_back("QUELVARN_WINDOW_AUTOMATION", "1");
        m_env.emplace_back("QUELVARN_LLAMA_SERVER", start.llama_server.c_str());
        auto script = start.server_script;
        script["chat"] = start.chat;
        m_env.emplace_back("QUELVARN_FAKE_LLAMA_SCRIPT", script.dump().c_str());
        for (auto const& [name, value] : start.env)
            m_env.emplace_back(name.c_str(), value.c_str());

        std::filesystem::create_directories(data() / "models");
        EXPECT_TRUE(is_ok(install_model(data() / "models", {.id = kChatModelId, .name = "Tiny Chat"}, llama_header())));
        if (start.prepare)
            start.prepare(data());
        storage::AppSettings settings;
        settings.selected_model_id = kChatModelId;
        settings.auto_load_last_model = false;
        settings.theme = storage::Theme::Light;
        if (start.settings)
            start.settings(settings);
        EXPECT_NO_FATAL_FAILURE(store_settings_before_start(data(), settings, start.first_run));
        m_driver = std::make_unique<DriverSession>(kDesktopApp);
    }

    DriverSession& driver() { return *m_driver; }
    std::filesystem::path data() const { return m_folder / "data-home" / "com.quelvarn.desktop"; }

    // {ok: value} of a command the page's bridge sends; fails the test on a rejection.
    nlohmann::json command(std::string const& name, nlohmann::json args = nlohmann::json::object()) {
        auto reply = m_driver->invoke(name, std::move(args));
        EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
        return reply.value("ok", nlohmann::json());
    }

    nlohmann::json settings() { return command("get_settings"); }

    // The page's text, for failure messages.
    std::string page_text() { return m_driver->run_sync("return document.body.innerText").dump(); }

    // Opens a section by its title in the navigation (the title follows the interface language).
    void open_section(std::string const& title) { press(*m_driver, "nav button[title='" + title + "']"); }

    // A new conversation, and the chosen model's Load pressed in its blocked panel (waited for there: the
    // chat's empty state offers the same button until the new conversation replaces it).
    void press_load_in_a_new_chat() {
        auto& d = driver();
        ASSERT_NO_FATAL_FAILURE(press(d, "[data-testid=new-chat]")) << d.log();
        ASSERT_NO_FATAL_FAILURE(press(d, "[data-testid=blocked-panel] [data-testid=load-candidate]"));
    }

    // A new conversation with the chosen model loaded through the chat's load button.
    void open_chat_with_model_loaded() {
        ASSERT_NO_FATAL_FAILURE(press_load_in_a_new_chat());
        // The model is ready (the blocked panel already goes while it loads), and the blocked panel has
        // given way to the start panel.
        ASSERT_EQ(driver().wait_for("!!document.querySelector('.sidebar__runtime .badge--positive') && "
                                    "!document.querySelector('[data-testid=blocked-panel]')",
                                    60s),
                  true)
            << page_text();
    }

    // Types `text` into the composer and presses Send.
    void send(std::string const& text) {
        auto& d = driver();
        auto composer = d.element("[data-testid=composer]");
        ASSERT_FALSE(composer.empty());
        d.type(composer, text);
        press(d, "[data-testid=send-button]");
    }

    // Waits until no answer is under way: nothing streaming, and Send shown again.
    void wait_until_idle() {
        ASSERT_EQ(driver().wait_for("!document.querySelector('[data-testid=streaming-answer]') && "
                                    "!document.querySelector('[data-testid=stop-button]') && "
                                    "!!document.querySelector('[data-testid=send-button]')",
                                    60s),
                  true);
    }

    // The stored messages of the one conversation, as [role, content] pairs.
    nlohmann::json stored_messages() {
        auto conversations = command("list_conversations");
        EXPECT_EQ(conversations.size(), 1u) << conversations.dump();
        if (conversations.empty())
            return nlohmann::json::array();
        nlohmann::json pairs = nlohmann::json::array();
        for (auto const& message : command("list_messages", {{"conversationId", conversations[0]["id"]}}))
            pairs.push_back({message["role"], message["content"]});
        return pairs;
    }

private:
    TempDir m_folder;
    std::list<ScopedEnv> m_env;
    std::unique_ptr<DriverSession> m_driver;
};

// A scripted answer streamed in the given pieces, ending with finish_reason "stop".
inline nlohmann::json streamed_answer(nlohmann::json events) {
    events.push_back({{"finish_reason", "stop"}});
    return {{"events", std::move(events)}, {"done", true}};
}

} // namespace quelvarn::test
