#pragma once
// What the models and first-run window tests share: a start of quelvarn-desktop in its own HOME and
// data folder, pointed at the stand-in hub and the dialog stand-in, and small page helpers.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <core/fd.h>

#include <storage/database.h>
#include <storage/settings.h>
#include <test_support/driver_session.h>
#include <test_support/eventually.h>
#include <test_support/installed_model.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

#include "test_paths.h"

namespace quelvarn::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// A catalogue entry's file on the stand-in hub: its published body is small (though large enough for
// the downloads' progress, reported every 2 MiB), but listed with the catalogue's size so that the
// download accepts it.
struct PublishedEntry {
    std::string id;
    std::string name;
    std::string pinned_path; // the address the download asks for once it is pinned to the hub's commit
    std::string body;
};

// The environment one window start reads, set before its driver session starts (WebKitWebDriver hands
// its environment to the window program). The stand-in hub runs for the test's life.
class ModelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto hub = test::StandInHub::start();
        ASSERT_TRUE(is_ok(hub));
        m_hub = std::move(*hub);
        set_env("HOME", m_folder.path().string());
        set_env("XDG_DATA_HOME", (m_folder / "data-home").string());
        set_env("QUELVARN_WINDOW_AUTOMATION", "1");
        set_env("QUELVARN_HUB_URL", m_hub->base_url());
        set_env("QUELVARN_CA_FILE", m_hub->ca_file().string());
        set_env("QUELVARN_TEST_DIALOGS", dialogs().string());
        set_env("QUELVARN_LLAMA_SERVER", QUELVARN_FAKE_LLAMA_SERVER);
        set_env("QUELVARN_FAKE_LLAMA_SCRIPT", "{}");
    }

    void set_env(char const* name, std::string const& value) { m_env.emplace_back(name, value.c_str()); }

    std::filesystem::path data() const { return m_folder / "data-home" / "com.quelvarn.desktop"; }
    std::filesystem::path models() const { return data() / "models"; }
    std::filesystem::path dialogs() const { return m_folder / "dialog-answers.jsonl"; }

    // A first run still to come, stored as such (not merely a data folder without settings).
    void store_first_run_pending(storage::Language language = storage::Language::En) {
        storage::AppSettings settings;
        settings.onboarding_completed = false;
        settings.language = language;
        auto database = storage::open_shared_database(data() / "quelvarn.db");
        ASSERT_TRUE(is_ok(database));
        ASSERT_TRUE(storage::store_settings(**database, settings).has_value());
    }

    // The next native open or save dialog answers `answer`.
    void answer_next_dialog(json const& answer) { std::ofstream(dialogs(), std::ios::app) << answer.dump() << "\n"; }

    // Publishes the catalogue card `card` (as list_models answers it) at its own address.
    PublishedEntry publish(json const& card) {
        PublishedEntry entry{card["id"], card["name"], {}, test::padded_llama_header(12 * 1024 * 1024 + 5)};
        auto const url = card["download_url"].get<std::string>();
        auto const commit = m_hub->publish_at(url, entry.body, card["file_size_bytes"].get<std::uint64_t>());
        auto path = url.substr(m_hub->base_url().size());
        entry.pinned_path = path.replace(path.find("/resolve/main/"), 14, "/resolve/" + commit + "/");
        return entry;
    }

    test::HttpsStandIn& hub() { return m_hub->server(); }

    // Waits until no window holds the data folder's instance lock, so that the next start opens a window
    // of its own rather than handing over to a copy that is still closing.
    void wait_until_window_closed() {
        ASSERT_TRUE(test::eventually(
            [&] {
                auto lock = core::open_fd(data() / "instance.lock", O_RDWR);
                return !lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0;
            },
            test::kPatience))
            << "a window still holds " << data();
    }

    test::TempDir m_folder;
    std::list<test::ScopedEnv> m_env;
    std::unique_ptr<test::StandInHub> m_hub;
};

inline std::string text_of(test::DriverSession& d, std::string const& css) {
    auto text = d.run_sync("return document.querySelector(" + json(css).dump() + ")?.textContent ?? null");
    return text.is_string() ? text.get<std::string>() : "";
}

// The page's whole visible text, for failure messages.
inline std::string page_text(test::DriverSession& d) {
    return d.run_sync("return document.body.innerText").dump();
}

// The first element matching `css` whose text is `text`, waited for; an empty id when none appears.
inline std::string element_with_text(test::DriverSession& d, std::string const& css, std::string const& text,
                                     std::chrono::milliseconds limit = test::kPatience) {
    auto found = d.wait_for("[...document.querySelectorAll(" + json(css).dump() +
                                ")].find(e => e.textContent === " + json(text).dump() + ") ?? null",
                            limit);
    return found.is_object() && found.contains(test::DriverSession::kElementKey)
               ? found[test::DriverSession::kElementKey].get<std::string>()
               : "";
}

// Clicks the sidebar's entry for a view.
inline void open_view(test::DriverSession& d, std::string const& label) {
    auto entry = element_with_text(d, "nav button", label);
    ASSERT_FALSE(entry.empty()) << page_text(d);
    d.click(entry);
}

// {ok: value} of a bridge call; fails the test on a rejection.
inline json command(test::DriverSession& d, std::string const& name, json args = json::object()) {
    auto reply = d.invoke(name, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << name << ": " << reply.dump();
    return reply.value("ok", json());
}

inline std::string card_css(std::string const& id) {
    return "[data-testid=model-card][data-model-id=" + json(id).dump() + "]";
}

// Clicks a button of the open dialog by its name and waits for the dialog to close.
inline void press_in_dialog(test::DriverSession& d, std::string const& name) {
    auto button = element_with_text(d, "[role=dialog] button", name);
    ASSERT_FALSE(button.empty()) << page_text(d);
    d.click(button);
    ASSERT_EQ(d.wait_for("!document.querySelector('[role=dialog]')"), true);
}

} // namespace quelvarn::e2e
