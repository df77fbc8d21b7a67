// The Plugins view in the real window under Xvfb: the desktop's test plug-in (installed by the
// command line or through the folder dialog) enabled, granted its own storage and run from the page,
// refused once the grant is taken back, stopped by its limits, folders that cannot be installed (a cut
// manifest, a missing module, a module asking for too much memory, an empty folder, a path that is no
// folder) in both languages, their failure under the install button in view at every size, a failed
// change shown on the plug-in's card in view and a plug-in removed under the program leaving the view,
// and uninstalled through the page's dialog.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <test_support/driver_session.h>
#include <test_support/temp_dir.h>

#include "on_screen.h"
#include "stored_settings.h"

#include <tests/plugin_package.h>

#include "test_paths.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string quoted(std::string const& text) {
    return "'" + text + "'";
}

// A JavaScript string literal for `text`.
std::string js(std::string const& text) {
    return json(text).dump();
}

// A finished first run, its own HOME and data folder, and the dialog stand-in's answer file.
class PluginsView : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.emplace_back("HOME", m_folder.path().c_str());
        m_env.emplace_back("XDG_DATA_HOME", (m_folder / "data-home").c_str());
        m_env.emplace_back("QUELVARN_WINDOW_AUTOMATION", "1");
        m_env.emplace_back("QUELVARN_TEST_DIALOGS", dialogs().c_str());
        ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data()));
        m_package = desktop::plugin_fixture::write_test_plugin_package(m_folder / "package");
    }

    std::filesystem::path data() const { return m_folder / "data-home" / "com.quelvarn.desktop"; }
    std::filesystem::path dialogs() const { return m_folder / "dialog-answers.jsonl"; }

    // A finished first run in that language, before the window starts.
    void store_language(storage::Language language) {
        storage::AppSettings settings;
        settings.language = language;
        ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data(), settings));
    }

    // The next answer of the native folder dialog.
    void answer_dialog(json const& answer) { std::ofstream(dialogs(), std::ios::app) << answer.dump() << "\n"; }

    // `quelvarn-desktop plugin install` on the test package, with the same data folder as the window.
    void install_from_command_line() {
        auto const out = m_folder / "install.out";
        auto const command = fmt::format("{} plugin install {} >{} 2>&1", quoted(QUELVARN_DESKTOP_APP),
                                         quoted(m_package.string()), quoted(out.string()));
        int const status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_text_file(out);
        ASSERT_TRUE(std::filesystem::exists(data() / "plugins" / "test" / "quelvarn-plugin.json"))
            << test::read_text_file(out);
    }

    void open_plugins() {
        auto& d = driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_EQ(d.wait_for("[...document.querySelectorAll('nav button')].some(b => b.textContent === 'Plugins')"),
                  true)
            << d.log();
        d.run_sync("[...document.querySelectorAll('nav button')].find(b => b.textContent === 'Plugins').click()");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plugins-sandbox]')"), true) << body();
    }

    std::string body() { return driver().run_sync("return document.body.innerText").dump(); }

    // The element a script finds, as the driver's id (empty when there is none).
    std::string found(std::string const& expression) {
        auto element = driver().run_sync("return " + expression);
        return element.is_object() && element.contains(test::DriverSession::kElementKey)
                   ? element[test::DriverSession::kElementKey].get<std::string>()
                   : std::string();
    }

    // The switch of one requested permission on the test plug-in's card, as a CSS selector.
    static std::string permission_switch(std::string const& permission) {
        return "[data-testid=plugin-permission][data-permission=" + permission + "] [role=switch]";
    }

    // Which of the card's permission switches are on, by permission, and whether it is enabled.
    json card_state() {
        return driver().run_sync(R"js(
            const card = document.querySelector("[data-testid=plugin-card][data-plugin-id=test]");
            if (!card) return null;
            const on = (s) => s.getAttribute("aria-checked") === "true";
            return {
              enabled: on(card.querySelector("[data-testid=plugin-enable] [role=switch]")),
              granted: [...card.querySelectorAll("[data-testid=plugin-permission]")]
                .filter((row) => on(row.querySelector("[role=switch]"))).map((row) => row.dataset.permission),
            };
        )js");
    }

    // Picks `capability` in the runner, types `input`, presses Run and waits for a host-call badge reading
    // `badge`; gives the output panel's text and every badge's text.
    json run(std::string const& capability, std::string const& input, std::string const& badge) {
        auto& d = driver();
        test::press(d, "[data-testid=runner-capability] option[value=" + capability + "]");
        EXPECT_EQ(d.wait_for_value("document.querySelector('[data-testid=runner-capability]').value", capability),
                  capability);
        auto field = d.element("[data-testid=runner-input]");
        d.post(d.session_path("/element/" + field + "/clear"), json::object());
        d.type(field, input);
        EXPECT_EQ(d.wait_for("!document.querySelector('[data-testid=runner-run]').disabled"), true) << body();
        test::press(d, "[data-testid=runner-run]");
        auto shown = d.wait_for(R"js((() => {
            const badges = [...document.querySelectorAll("[data-testid=host-call]")];
            const panel = document.querySelector("[data-testid=runner-output]");
            if (!panel || !badges.some((b) => b.textContent === )js" +
                                    js(badge) + R"js()) return null;
            return { output: panel.textContent, badges: badges.map((b) => [b.textContent, b.dataset.tone]) };
          })())js",
                                60s);
        EXPECT_TRUE(shown.is_object()) << body();
        return shown;
    }

    // Starts the window (after the environment and anything installed beforehand are in place).
    test::DriverSession& start() {
        m_driver = std::make_unique<test::DriverSession>(QUELVARN_DESKTOP_APP);
        return *m_driver;
    }
    test::DriverSession& driver() { return *m_driver; }

    test::TempDir m_folder;
    std::list<test::ScopedEnv> m_env;
    std::filesystem::path m_package;
    std::unique_ptr<test::DriverSession> m_driver;
};

TEST_F(PluginsView, EnabledWithItsStorageGrantedStoresAndReadsBackIsRefusedWithoutItAndUninstalls) {
    install_from_command_line();
    auto& d = start();
    open_plugins();
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plugin-card][data-plugin-id=test]')"), true) << body();
    // Installed disabled with nothing granted: the runner only says how to run it.
    EXPECT_EQ(card_state(), json::parse(R"({"enabled": false, "granted": []})"));
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=runner]')"), false);

    test::press(d, "[data-testid=plugin-enable] [role=switch]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=runner]')"), true) << body();
    EXPECT_EQ(d.wait_for("document.querySelector('[data-permission=storage_local]')?.textContent"), "Keep its own data")
        << body();
    test::press(d, permission_switch("storage_local"));
    ASSERT_EQ(d.wait_for("document.querySelector('[data-permission=storage_local] [role=switch]')"
                         ".getAttribute('aria-checked') === 'true'"),
              true)
        << body();
    EXPECT_EQ(card_state(), json::parse(R"({"enabled": true, "granted": ["storage_local"]})"));

    auto stored = run("set", "x", "quelvarn_storage_set · allowed");
    EXPECT_EQ(stored["badges"], json::parse(R"([["quelvarn_storage_set · allowed", "positive"]])")) << stored;
    auto read = run("get", "x", "quelvarn_storage_get · allowed");
    EXPECT_EQ(read["output"], R"({"value":"v"})") << read;
    EXPECT_EQ(read["badges"], json::parse(R"([["quelvarn_storage_get · allowed", "positive"]])")) << read;
    // The runner's hidden labels stay inside the view's scrolling body: the page itself never grows
    // taller than the window, so typing into the runner cannot scroll the shell away.
    test::expect_page_fixed(d);

    // Without the permission the same run is refused: the runner says so and the old output goes.
    test::press(d, permission_switch("storage_local"));
    ASSERT_EQ(d.wait_for("document.querySelector('[data-permission=storage_local] [role=switch]')"
                         ".getAttribute('aria-checked') === 'false'"),
              true)
        << body();
    test::press(d, "[data-testid=runner-run]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=runner-error]')?.textContent", 60s),
              "That action is not permitted.")
        << body();
    EXPECT_EQ(
        d.run_sync("return document.querySelectorAll('[data-testid=runner-output], [data-testid=host-call]').length"),
        0);

    // The in-page dialog, titled with the plug-in's name, then the empty state.
    test::press(d, "[data-testid=plugin-uninstall]");
    ASSERT_EQ(d.wait_for("document.querySelector('[role=dialog] .modal__title')?.textContent"), "Test") << body();
    auto confirm =
        found("[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent === 'Delete')");
    ASSERT_FALSE(confirm.empty()) << body();
    d.click(confirm);
    ASSERT_EQ(d.wait_for("document.querySelector('.empty-state__title')?.textContent === 'No plugins installed'"), true)
        << body();
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=plugin-card], [role=dialog]').length"), 0);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=plugins-error]')?.textContent ?? null"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(data() / "plugins" / "test"));
}

// A run stopped by the sandbox's time limit, and one that ends with a status of its own, say why under
// the plug-in sentence, with the back end's text under "Technical details".
TEST_F(PluginsView, ARunStoppedByItsLimitSaysWhy) {
    // The test module also exports these two; the manifest offers them only here.
    auto manifest = json::parse(test::read_text_file(m_package / "quelvarn-plugin.json"));
    manifest["capabilities"].push_back({{"id", "spin"}, {"title", "Spin"}});
    manifest["capabilities"].push_back({{"id", "status7"}, {"title", "Status 7"}});
    test::write_text_file(m_package / "quelvarn-plugin.json", manifest.dump());
    install_from_command_line();
    auto& d = start();
    open_plugins();
    test::press(d, "[data-testid=plugin-enable] [role=switch]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=runner]')"), true) << body();

    struct Case {
        std::string capability;
        std::string cause;
        std::string details;
    };
    for (auto const& c : {Case{"spin", "It ran longer than the 15-second limit and was stopped.",
                               "plugin error: plugin call spin failed: timeout"},
                          Case{"status7", "It ended with an error status and gave no reason.",
                               "plugin error: plugin call status7 failed: Returned non-zero exit code: 7"}}) {
        SCOPED_TRACE(c.capability);
        test::press(d, "[data-testid=runner-capability] option[value=" + c.capability + "]");
        auto field = d.element("[data-testid=runner-input]");
        d.post(d.session_path("/element/" + field + "/clear"), json::object());
        d.type(field, "x");
        ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=runner-run]').disabled"), true) << body();
        test::press(d, "[data-testid=runner-run]");
        ASSERT_EQ(
            d.wait_for("document.querySelector('[data-testid=runner-error-cause]')?.textContent === " + js(c.cause),
                       60s),
            true)
            << body();
        EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=runner-error]').textContent"),
                  "The plugin could not be processed.");
        EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=runner-error-details] code').textContent"),
                  c.details);
    }
}

// The words of one language for a plug-in folder that cannot be installed.
struct RefusalWords {
    storage::Language language;
    std::string sentence;
    std::string cut_manifest;
    std::string missing_entry;
    std::string too_much_memory;
    std::string empty_folder;
    std::string not_a_folder;
};

// The folders that cannot be installed, beside the test package, and the window's language stored.
class RefusedPlugins : public PluginsView, public ::testing::WithParamInterface<RefusalWords> {
protected:
    void SetUp() override {
        PluginsView::SetUp();
        ASSERT_NO_FATAL_FAILURE(store_language(GetParam().language));
        auto const manifest = test::read_text_file(m_package / "quelvarn-plugin.json");
        m_cut = desktop::plugin_fixture::write_test_plugin_package(m_folder / "cut");
        test::write_text_file(m_cut / "quelvarn-plugin.json", manifest.substr(0, manifest.size() / 2));
        m_missing = desktop::plugin_fixture::write_test_plugin_package(m_folder / "missing");
        std::filesystem::remove(m_missing / "test.wasm");
        // One function, "big", in a module whose memory starts at 300 pages (256 are allowed).
        m_big = desktop::plugin_fixture::write_test_plugin_package(m_folder / "big");
        test::write_text_file(m_big / "test.wasm", std::string("\0asm\x01\0\0\0"            // magic and version
                                                               "\x01\x05\x01\x60\0\x01\x7f" // type: () -> i32
                                                               "\x03\x02\x01\0"             // one function of that type
                                                               "\x05\x04\x01\0\xac\x02"     // one memory of 300 pages
                                                               "\x07\x07\x01\x03"
                                                               "big\0\0"                       // exported as "big"
                                                               "\x0a\x06\x01\x04\0\x41\0\x0b", // returning 0
                                                               42));
        m_empty = m_folder / "empty";
        std::filesystem::create_directories(m_empty);
        m_file = m_folder / "not-a-folder.txt";
        test::write_text_file(m_file, "x");
    }

    std::filesystem::path m_cut;
    std::filesystem::path m_missing;
    std::filesystem::path m_big;
    std::filesystem::path m_empty;
    std::filesystem::path m_file;
};

// Folders that cannot be installed say why: a manifest cut off, an entry module not there, a module whose
// memory starts above what a plug-in may have, a folder with nothing in it, a path that is a file. The
// cause is in the window's language, the back end's English only under "Technical details"; nothing is
// installed.
TEST_P(RefusedPlugins, AFolderThatCannotBeInstalledSaysWhy) {
    auto const words = GetParam();
    auto& d = start();
    open_plugins();

    struct Case {
        std::filesystem::path folder;
        std::string cause;
        std::string details;
    };
    for (auto const& c :
         {Case{m_cut, words.cut_manifest, "plugin error: invalid manifest: "},
          Case{m_missing, words.missing_entry, "plugin error: declared entrypoint is missing: test.wasm"},
          Case{m_big, words.too_much_memory,
               "plugin error: the module's initial memory of 300 pages is above the limit of 256 "
               "pages"},
          Case{m_empty, words.empty_folder, "plugin error: package is missing quelvarn-plugin.json"},
          Case{m_file, words.not_a_folder, "plugin error: plugin package must be a directory"}}) {
        SCOPED_TRACE(c.folder.filename().string());
        answer_dialog(c.folder.string());
        test::press(d, "[data-testid=plugins-install]");
        EXPECT_EQ(
            d.wait_for("document.querySelector('[data-testid=plugins-error-cause]')?.textContent === " + js(c.cause)),
            true)
            << body();
        EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=plugins-error]').textContent"),
                  words.sentence);
        EXPECT_TRUE(d.run_sync("return document.querySelector('[data-testid=plugins-error-details] code').textContent")
                        .get<std::string>()
                        .starts_with(c.details))
            << body();
        if (words.language == storage::Language::De) {
            auto const visible = test::text_outside_details(d, ".notice--danger");
            for (auto const* english : {"manifest:", "entrypoint", "pages", "plugin error", "package", "directory"})
                EXPECT_EQ(visible.find(english), std::string::npos) << english << " in " << visible;
        }
        // Pressed again for the next folder once the install is over.
        ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=plugins-install]').disabled"), true);
    }
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=plugin-card]').length"), 0);
    EXPECT_FALSE(std::filesystem::exists(data() / "plugins" / "test"));
}

// Where the install was asked for: at 1280×800 and in the smallest window, where the install button sits
// below the sandbox card, the refusal shows under that button, the only failure on the view, whole in
// view with the button.
TEST_P(RefusedPlugins, AFolderThatCannotBeInstalledFailsUnderTheInstallButtonInView) {
    auto const words = GetParam();
    auto& d = start();
    open_plugins();
    // Each size chooses another folder, so that the failure waited for is the new one.
    for (auto const& [width, height, folder, cause] :
         {std::tuple{1280, 800, m_cut, words.cut_manifest}, std::tuple{640, 520, m_missing, words.missing_entry}}) {
        SCOPED_TRACE(width);
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
        answer_dialog(folder.string());
        test::press(d, "[data-testid=plugins-install]");
        ASSERT_EQ(
            d.wait_for("document.querySelector('[data-testid=plugins-error-cause]')?.textContent === " + js(cause)),
            true)
            << body();
        EXPECT_EQ(d.run_sync("return [...document.querySelectorAll('[data-testid=plugins-error]')]"
                             ".map((e) => !!e.closest('[data-testid=plugins-install-card]'))"),
                  json::array({true}));
        test::expect_whole_in_view(d, ".view__body .notice--danger");
        test::expect_on_screen(d, "[data-testid=plugins-install]");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, RefusedPlugins,
    ::testing::Values(
        RefusalWords{
            storage::Language::En, "The plugin could not be processed.",
            "Its manifest, quelvarn-plugin.json, is cut off, is not valid JSON, or lacks a field it must have.",
            "Its manifest names the module file test.wasm, but the folder does not contain it.",
            "Its module asks for more than the 16 MB of memory a plugin may use, so it could never run.",
            "The folder holds no manifest, quelvarn-plugin.json, so it is not a plugin folder.",
            "The chosen path is not a folder, or it no longer exists."},
        RefusalWords{storage::Language::De, "Das Plugin konnte nicht verarbeitet werden.",
                     "Sein Manifest, quelvarn-plugin.json, ist abgeschnitten, kein gültiges JSON oder es fehlt ein "
                     "Feld, das es haben muss.",
                     "Sein Manifest nennt die Moduldatei test.wasm, aber der Ordner enthält sie nicht.",
                     "Sein Modul verlangt mehr als die 16 MB Speicher, die ein Plugin nutzen darf, und könnte daher "
                     "nie laufen.",
                     "Der Ordner enthält kein Manifest, quelvarn-plugin.json, und ist daher kein Plugin-Ordner.",
                     "Der gewählte Pfad ist kein Ordner oder existiert nicht mehr."}),
    [](auto const& named) { return named.param.language == storage::Language::En ? "English" : "German"; });

// The words of one language for a change of a plug-in that fails.
struct ChangeWords {
    storage::Language language;
    std::string not_written;
    std::string gone;
};

// The test plug-in installed and the window's language stored.
class FailedChanges : public PluginsView, public ::testing::WithParamInterface<ChangeWords> {
protected:
    void SetUp() override {
        PluginsView::SetUp();
        ASSERT_NO_FATAL_FAILURE(store_language(GetParam().language));
        ASSERT_NO_FATAL_FAILURE(install_from_command_line());
    }

    // A folder where the registry's next version is written makes every save fail, while the listing
    // still reads the registry as it is.
    std::filesystem::path save_blocker() const { return data() / "plugins" / "registry.json.tmp"; }

    // The failure notices on the view, by where each stands: a card's id, "gone:" and the id of a plug-in
    // the listing no longer has, or "view".
    json failures_by_place() {
        return driver().run_sync(R"js(
            return [...document.querySelectorAll(".view__body .notice--danger")].map((notice) => {
              const card = notice.closest("[data-testid=plugin-card]");
              const gone = notice.closest("[data-testid=plugin-gone]");
              return card ? card.dataset.pluginId : gone ? "gone:" + gone.dataset.pluginId : "view";
            });
        )js");
    }

    // Whether the card's failure stands right after what `css` matches in the card (what was pressed).
    static std::string failure_after(std::string const& css) {
        return "document.querySelector('[data-testid=plugin-card] .notice--danger')?.parentElement"
               "?.previousElementSibling?.matches(" +
               js(css) + ") === true";
    }

    // Waits for the card's failure to read `text`, then expects it the only failure, whole in view.
    void expect_failure_on_card(std::string const& text) {
        auto& d = driver();
        ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=plugin-card] [data-testid=plugin-error]')"
                             "?.textContent === " +
                             js(text)),
                  true)
            << body();
        EXPECT_EQ(failures_by_place(), json::array({"test"}));
        test::expect_whole_in_view(d, "[data-testid=plugin-card] .notice--danger");
    }
};

// A switch and a grant whose change cannot be saved fail on the plug-in's card, beside what was pressed,
// whole in view at 1280×800 and in the smallest window, and the change that goes through takes the
// failure away. A plug-in whose folder was removed under the program leaves the view when its delete
// fails, the failure standing where its card stood, whole in view; installed again it comes back.
TEST_P(FailedChanges, AFailedChangeShowsOnThePluginsCardAndAPluginRemovedUnderTheProgramLeaves) {
    auto const words = GetParam();
    auto& d = start();
    open_plugins();
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plugin-card][data-plugin-id=test]')"), true) << body();
    for (auto const& [width, height] : {std::pair{1280, 800}, std::pair{640, 520}}) {
        SCOPED_TRACE(width);
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));

        std::filesystem::create_directory(save_blocker());
        test::press(d, "[data-testid=plugin-enable] [role=switch]");
        ASSERT_NO_FATAL_FAILURE(expect_failure_on_card(words.not_written));
        // Under the card's header, which holds the switch.
        EXPECT_EQ(d.run_sync("return " + failure_after("header")), true);
        EXPECT_EQ(card_state(), json::parse(R"({"enabled": false, "granted": []})"));

        // Under the permissions, in place of the switch's failure.
        test::press(d, permission_switch("storage_local"));
        ASSERT_EQ(d.wait_for(failure_after(".plugin-card__actions")), true) << body();
        ASSERT_NO_FATAL_FAILURE(expect_failure_on_card(words.not_written));
        EXPECT_EQ(card_state(), json::parse(R"({"enabled": false, "granted": []})"));

        std::filesystem::remove(save_blocker());
        test::press(d, "[data-testid=plugin-enable] [role=switch]");
        ASSERT_EQ(d.wait_for("!document.querySelector('.view__body .notice--danger') && "
                             "!!document.querySelector('[data-testid=runner]')"),
                  true)
            << body();

        // Its folder removed under the program: the delete fails, and the listing read after it no longer
        // has the plug-in.
        std::filesystem::remove_all(data() / "plugins" / "test");
        test::press(d, "[data-testid=plugin-uninstall]");
        test::press(d, "[role=dialog] .button--danger");
        ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=plugin-gone] [data-testid=plugin-error]')"
                             "?.textContent === " +
                             js(words.gone)),
                  true)
            << body();
        EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=plugin-card], [role=dialog]').length"), 0);
        EXPECT_EQ(failures_by_place(), json::array({"gone:test"}));
        test::expect_whole_in_view(d, "[data-testid=plugin-gone] .notice--danger");

        // Installed again through the page for the next size: the card is back and the failure gone.
        answer_dialog(m_package.string());
        test::press(d, "[data-testid=plugins-install]");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plugin-card][data-plugin-id=test]') && "
                             "!document.querySelector('.view__body .notice--danger')"),
                  true)
            << body();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, FailedChanges,
    ::testing::Values(ChangeWords{storage::Language::En, "A file could not be read or written.",
                                  "That item no longer exists."},
                      ChangeWords{storage::Language::De, "Eine Datei konnte nicht gelesen oder geschrieben werden.",
                                  "Dieses Element existiert nicht mehr."}),
    [](auto const& named) { return named.param.language == storage::Language::En ? "English" : "German"; });

TEST_F(PluginsView, FolderDialogInstallsAndAReinstallComesBackDisabledWithNothingGranted) {
    auto& d = start();
    open_plugins();
    ASSERT_EQ(d.wait_for("document.querySelector('.empty-state__title')?.textContent === 'No plugins installed'"), true)
        << body();

    // A cancelled dialog changes nothing and says nothing.
    answer_dialog(nullptr);
    test::press(d, "[data-testid=plugins-install]");
    ASSERT_EQ(d.wait_for("!document.querySelector('[data-testid=plugins-install]').disabled"), true);
    EXPECT_EQ(
        d.run_sync("return document.querySelectorAll('[data-testid=plugin-card], [data-testid=plugins-error]').length"),
        0);

    answer_dialog(m_package.string());
    test::press(d, "[data-testid=plugins-install]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=plugin-card][data-plugin-id=test]')"), true) << body();
    EXPECT_EQ(card_state(), json::parse(R"({"enabled": false, "granted": []})"));

    test::press(d, "[data-testid=plugin-enable] [role=switch]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=runner]')"), true) << body();
    test::press(d, "[data-testid=plugin-grant-all]");
    ASSERT_EQ(
        d.wait_for("document.querySelectorAll('[data-testid=plugin-permission] [aria-checked=true]').length === 4"),
        true)
        << body();
    EXPECT_EQ(card_state(), json::parse(R"({"enabled": true,
                              "granted": ["ai_inference", "storage_local", "clipboard_read", "clipboard_write"]})"));

    // The same package again: the back end resets the switch and the grants, and the page shows it.
    answer_dialog(m_package.string());
    test::press(d, "[data-testid=plugins-install]");
    ASSERT_EQ(
        d.wait_for("document.querySelectorAll('[data-testid=plugin-permission] [aria-checked=true]').length === 0 "
                   "&& !document.querySelector('[data-testid=runner]')"),
        true)
        << body();
    EXPECT_EQ(card_state(), json::parse(R"({"enabled": false, "granted": []})"));
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=plugin-card]').length"), 1);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=plugins-error]')?.textContent ?? null"), nullptr);
}

} // namespace
} // namespace quelvarn
