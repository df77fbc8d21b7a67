// The page's dialogs in the real window under Xvfb: each of them, opened from its button, keeps the focus
// while Tab and Shift+Tab are pressed more times than it has controls, and Escape gives the focus back
// to that button. In English and German, at the default and the smallest window.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/temp_dir.h>

#include <tests/plugin_package.h>

#include "desktop_window.h"
#include "on_screen.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using test::DriverSession;

// The window sizes each dialog is tried at: the default and the smallest.
constexpr std::pair<int, int> kSizes[] = {{1280, 800}, {640, 520}};

// The words a window in one language shows on what the dialogs open from.
struct Words {
    storage::Language language;
    std::string chat, agent, documents, plugins, models; // the navigation's titles
    std::string rename, remove;                          // the chat's header buttons
};

// One dialog: the view it is in and the button that opens it.
struct Dialog {
    std::string name;
    std::string section;
    std::string opener;
    std::function<void()> before = {}; // what the button needs just before it is pressed
};

// The dialog's controls that Tab stops at, in order, and where the focus is among them (-1: elsewhere).
constexpr char const* kFocusInDialog = R"js((() => {
    const dialog = document.querySelector("[role=dialog]");
    if (!dialog) return null;
    const controls = [...dialog.querySelectorAll("button, input, textarea, select, a[href]")].filter((c) => !c.disabled);
    const active = document.activeElement;
    return { count: controls.length, at: controls.indexOf(active),
             focus: active ? `${active.tagName} ${active.textContent || active.getAttribute("aria-label") || ""}` : null };
  })())js";

// Opens `dialog` from its button, presses Tab and then Shift+Tab two more times than it has controls,
// each time waiting for the focus on the control after (or before) the last one, and closes it with
// Escape, waiting for the focus on the button again.
void expect_focus_kept(test::DesktopWindow& window, Dialog const& dialog) {
    SCOPED_TRACE(dialog.name);
    auto& d = window.driver();
    ASSERT_NO_FATAL_FAILURE(window.open_section(dialog.section));
    if (dialog.before)
        dialog.before();
    ASSERT_NO_FATAL_FAILURE(test::press(d, dialog.opener));
    auto const opened = d.wait_until(kFocusInDialog, [](json const& seen) {
        return seen.is_object() && seen["count"].get<int>() > 0 && seen["at"].get<int>() >= 0;
    });
    ASSERT_TRUE(opened.is_object() && opened["at"].get<int>() >= 0) << opened.dump() << "\n" << window.page_text();
    int const count = opened["count"].get<int>();
    int at = opened["at"].get<int>();
    for (bool const backwards : {false, true}) {
        for (int press = 0; press < count + 2; ++press) {
            d.press_keys(DriverSession::kTabKey, backwards ? DriverSession::kShiftKey : "");
            at = (at + (backwards ? count - 1 : 1)) % count;
            auto const seen =
                d.wait_until(kFocusInDialog, [&](json const& now) { return now.is_object() && now["at"] == at; });
            ASSERT_TRUE(seen.is_object() && seen["at"] == at)
                << (backwards ? "Shift+Tab " : "Tab ") << press + 1 << " left the focus at " << seen.dump()
                << ", not on control " << at;
        }
    }
    d.press_keys(DriverSession::kEscapeKey);
    EXPECT_EQ(d.wait_for_value("!document.querySelector('[role=dialog]') && document.activeElement === "
                               "document.querySelector(" +
                                   json(dialog.opener).dump() + ")",
                               true),
              true)
        << "the focus is on " << d.run_sync("return document.activeElement?.outerHTML.slice(0, 200) ?? null").dump();
}

// All eight dialogs, in one window per language, at both sizes. Escape cancels each, so what they are
// about (a conversation, a granted folder, an open document, a plug-in, an installed model) stays for
// the next round.
TEST(Dialogs, KeepTheFocusWhileOpenAndGiveItBackToTheirButtonOnEscape) {
    for (auto const& words :
         {Words{storage::Language::En, "Chat", "Agent", "Documents", "Plugins", "Models", "Rename", "Delete"},
          Words{storage::Language::De, "Chat", "Agent", "Dokumente", "Plugins", "Modelle", "Umbenennen", "Löschen"}}) {
        SCOPED_TRACE(words.models);
        test::TempDir files;
        auto const answers = files / "dialog-answers.jsonl";
        std::filesystem::create_directories(files / "notes");
        std::ofstream(files / "notes.txt") << "Quarterly notes.\n";
        auto const package = desktop::plugin_fixture::write_test_plugin_package(files / "package");
        test::DesktopWindow window({.settings = [&](storage::AppSettings& s) { s.language = words.language; },
                                    .env = {{"QUELVARN_TEST_DIALOGS", answers.string()}}});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        window.command("agent_add_folder", {{"path", (files / "notes").string()}});
        window.command("open_document", {{"path", (files / "notes.txt").string()}});
        window.command("install_plugin", {{"sourcePath", package.string()}});
        ASSERT_NO_FATAL_FAILURE(test::press(d, "[data-testid=new-chat]"));

        // The view shown again has no conversation open.
        auto const pick_the_chat = [&] { ASSERT_NO_FATAL_FAILURE(test::press(d, "[data-testid=conversation]")); };
        auto const header_button = [](std::string const& label) {
            return ".thread__actions button[aria-label=" + json(label).dump() + "]";
        };
        std::vector<Dialog> const dialogs = {
            {"chat rename", words.chat, header_button(words.rename), pick_the_chat},
            {"chat delete", words.chat, header_button(words.remove), pick_the_chat},
            {"agent add folder", words.agent, "[data-testid=agent-add-folder]",
             [&] { std::ofstream(answers, std::ios::app) << json((files / "notes").string()).dump() << "\n"; }},
            {"agent remove folder", words.agent, "[data-testid=agent-remove]"},
            {"document close", words.documents, "[data-testid=document-close]"},
            {"plug-in uninstall", words.plugins, "[data-testid=plugin-uninstall]"},
            {"model delete", words.models,
             "[data-testid=model-card][data-model-id=" + json(test::kChatModelId).dump() +
                 "] [data-testid=card-delete]"},
            {"model download", words.models, "[data-testid=card-download]"},
        };
        for (auto const& [width, height] : kSizes) {
            SCOPED_TRACE(testing::Message() << width << "x" << height);
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            for (auto const& dialog : dialogs)
                ASSERT_NO_FATAL_FAILURE(expect_focus_kept(window, dialog));
        }
    }
}

// A confirm whose command removes the button that opened it: the open conversation deleted from its
// header, by the keyboard. The focus goes to what the thread shows in its place, not to the page's body.
TEST(Dialogs, ADeleteThatRemovesItsButtonLeavesTheFocusInThePlaceOfIt) {
    test::DesktopWindow window;
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_NO_FATAL_FAILURE(test::press(d, "[data-testid=new-chat]"));
    ASSERT_NO_FATAL_FAILURE(test::press(d, ".thread__actions button[aria-label=Delete]"));
    ASSERT_EQ(
        d.wait_for_value("document.activeElement?.closest('[role=dialog]') ? document.activeElement.textContent : null",
                         "Cancel"),
        "Cancel");
    d.press_keys(DriverSession::kTabKey);
    ASSERT_EQ(
        d.wait_for_value("document.activeElement?.closest('[role=dialog]') ? document.activeElement.textContent : null",
                         "Delete"),
        "Delete");
    d.press_keys(DriverSession::kEnterKey);
    EXPECT_EQ(d.wait_for_value("!document.querySelector('[data-testid=conversation]') && "
                               "document.activeElement?.closest('.thread') ? document.activeElement.tagName : null",
                               "BUTTON"),
              "BUTTON")
        << "the focus is on " << d.run_sync("return document.activeElement?.outerHTML.slice(0, 200) ?? null").dump();
}

} // namespace
} // namespace quelvarn
