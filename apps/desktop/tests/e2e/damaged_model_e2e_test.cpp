// A damaged model file in the real window under Xvfb: the chat and the model's card learn of it wherever
// it is told (the start-up load's refusal, a load's refusal in the chat, a Re-check, the listing) and
// offer no Load for it; a load the chat asked for is headed as a damaged file; Re-check's words say what
// is left to do. In English and German, at the default and the smallest window.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "desktop_window.h"
#include "on_screen.h"

namespace quelvarn {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopWindow;
using test::DriverSession;

// How the chosen model's file came to differ from the one installed.
enum class Damage {
    Cut,     // cut short: the listing calls it damaged, and a load or a Re-check refuses it by its size
    Changed, // changed at its size, against a published digest: only a load (refused) or a Re-check tells
};

enum class AtStart { Nothing, LoadTheLastModel };

// The window sizes each check is made at: the default and the smallest.
constexpr std::pair<int, int> kSizes[] = {{1280, 800}, {640, 520}};

// Installs the chat model again with 1 MiB of weights after its header, damaged as `damage` says: cut
// short of its weights (its header still reads), or whole but published with a digest it does not have.
void damage_chat_model(std::filesystem::path const& data, Damage damage) {
    auto weights = test::llama_header();
    auto const header_size = weights.size();
    weights.resize(header_size + 1024 * 1024, '\0');
    auto const digest = damage == Damage::Changed ? std::optional(std::string(64, '0')) : std::nullopt;
    auto path = test::install_model(data / "models", {.id = test::kChatModelId, .name = "Tiny Chat", .sha256 = digest},
                                    weights);
    ASSERT_TRUE(is_ok(path));
    if (damage == Damage::Cut)
        std::filesystem::resize_file(*path, header_size + 4096);
}

// A window in `language` whose chosen model's file was damaged after it was installed.
test::WindowStart with_damaged_chat_model(storage::Language language, Damage damage,
                                          AtStart at_start = AtStart::Nothing) {
    return {.settings =
                [=](storage::AppSettings& s) {
                    s.language = language;
                    s.auto_load_last_model = at_start == AtStart::LoadTheLastModel;
                },
            .prepare = [=](std::filesystem::path const& data) { damage_chat_model(data, damage); }};
}

std::string text_of(DriverSession& d, std::string const& css) {
    auto text = d.run_sync("return document.querySelector(" + json(css).dump() + ")?.textContent ?? null");
    return text.is_string() ? text.get<std::string>() : "";
}

// The chat model's card, or what matches `inside` it.
std::string chat_model_card(std::string const& inside = "") {
    auto const card = "[data-testid=model-card][data-model-id=" + json(test::kChatModelId).dump() + "]";
    return inside.empty() ? card : card + " " + inside;
}

// Scrolls the first element matching `css` to the middle of its view, as a person scrolls to it.
void scroll_to(DriverSession& d, std::string const& css) {
    d.run_sync("document.querySelector(" + json(css).dump() + ")?.scrollIntoView({block: 'center'})");
}

// The chat offers no Load of the chosen model once it has read the models (it learns whether one is
// installed and which it may offer in the same step).
void expect_no_load_in_the_chat(DesktopWindow& window) {
    auto& d = window.driver();
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=blocked-panel][data-models-read=true]')"), true)
        << window.page_text();
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=load-candidate]')"), false)
        << window.page_text();
}

// The chosen model's file was changed after it was installed: Load in the chat is refused before any
// server starts, headed as a damaged file (as Models heads it, sending the user there), and the composer
// no longer offers to load that file.
TEST(DamagedModel, LoadingAChangedModelInTheChatIsHeadedAsADamagedFileAndNotOfferedAgain) {
    struct Case {
        storage::Language language;
        std::string sentence;
    };
    for (auto const& c :
         {Case{storage::Language::En, "The model file is damaged or cannot be read. Re-check it in Models, or delete "
                                      "it and download it again."},
          Case{storage::Language::De, "Die Modelldatei ist beschädigt oder nicht lesbar. Prüfe sie unter „Modelle“ "
                                      "erneut oder lösche sie und lade sie noch einmal herunter."}}) {
        SCOPED_TRACE(c.sentence);
        DesktopWindow window(with_damaged_chat_model(c.language, Damage::Changed));
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(window.press_load_in_a_new_chat());
        ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=chat-error]')?.textContent ?? null", 60s),
                  c.sentence)
            << window.page_text();
        EXPECT_EQ(d.wait_for("!document.querySelector('[data-testid=load-candidate]')"), true) << window.page_text();
        EXPECT_FALSE(text_of(d, "[data-testid=chat-error-cause]").empty()) << window.page_text();
        EXPECT_EQ(window.command("get_runtime_status")["state"], "idle");
    }
}

// After Load in the chat found the chosen model's file changed, a visit to Models, where Re-check confirms
// the damage and says what is left to do (not to re-check it again), changes nothing: a new chat still
// does not offer to load that file.
TEST(DamagedModel, AModelFoundDamagedInTheChatStaysDamagedAfterAReCheckInModels) {
    struct Case {
        storage::Language language;
        std::string models;
        std::string checked;
        std::string unread; // the panel's text until the chat has read the models
        std::string choose;
    };
    for (auto const& c :
         {Case{storage::Language::En, "Models",
               "The file does not match its published checksum. Delete it and download it again.",
               "No model is loaded. Load one under Models to get an answer.",
               "A model is installed but not loaded. Choose one under Models and load it there."},
          Case{storage::Language::De, "Modelle",
               "Die Datei stimmt nicht mit ihrer veröffentlichten Prüfsumme überein. Lösche sie und lade sie erneut "
               "herunter.",
               "Es ist kein Modell geladen. Lade eines unter „Modelle“, um eine Antwort zu erhalten.",
               "Ein Modell ist installiert, aber nicht geladen. Wähle unter „Modelle“ eines aus und lade es dort."}}) {
        SCOPED_TRACE(c.models);
        DesktopWindow window(with_damaged_chat_model(c.language, Damage::Changed));
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(window.press_load_in_a_new_chat());
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=chat-error]') && "
                             "!document.querySelector('[data-testid=load-candidate]')",
                             60s),
                  true)
            << window.page_text();

        window.open_section(c.models);
        test::press(d, chat_model_card("[data-testid=card-verify]"));
        auto const verification = chat_model_card("[data-testid=verification]");
        ASSERT_EQ(d.wait_for("document.querySelector(" + json(verification).dump() +
                                 ")?.textContent === " + json(c.checked).dump(),
                             60s),
                  true)
            << window.page_text();
        test::expect_on_screen(d, verification);

        // A new chat, once it has read the models, sends the user to Models rather than offering the file.
        window.open_section("Chat");
        test::press(d, "[data-testid=new-chat]");
        auto const body = std::string("document.querySelector('[data-testid=blocked-panel] p')?.textContent");
        ASSERT_EQ(d.wait_for("!!" + body + " && " + body + " !== " + json(c.unread).dump()), true)
            << window.page_text();
        EXPECT_EQ(d.run_sync("return " + body), c.choose);
        EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=load-candidate]')"), false);
    }
}

// What a test of the start-up load expects to read, in one language.
struct StartUpCase {
    storage::Language language;
    Damage damage;
    std::string models;     // the section's title
    std::string failure;    // the chat's notice of the failed runtime
    std::string choose;     // the blocked panel, sending the user to Models
    std::string badge;      // the card's name for a damaged file
    std::string checked_id; // the card's words after Re-check: a refusal or a result
    std::string checked;
    std::string asks; // what asks for a Re-check
};

// A new chat shows the failed runtime's notice and a blocked panel that sends the user to Models, with
// no Load offered, in view at each size.
void expect_the_chat_offers_no_load(DesktopWindow& window, StartUpCase const& c) {
    auto& d = window.driver();
    window.open_section("Chat");
    test::press(d, "[data-testid=new-chat]");
    EXPECT_EQ(
        d.wait_for_value("document.querySelector('[data-testid=blocked-panel] p')?.textContent ?? null", c.choose),
        c.choose)
        << window.page_text();
    expect_no_load_in_the_chat(window);
    for (auto const& [width, height] : kSizes) {
        SCOPED_TRACE(width);
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
        EXPECT_EQ(d.wait_for_value("document.querySelector('[data-testid=chat-runtime-failure]')?.textContent ?? null",
                                   c.failure),
                  c.failure)
            << window.page_text();
        test::expect_on_screen(d, "[data-testid=chat-runtime-failure]");
        test::expect_on_screen(d, "[data-testid=blocked-panel] button");
        EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=load-candidate]')"), false);
    }
}

// The model's card calls the file damaged and offers Re-check and Delete, no Load, in view at each size.
void expect_the_card_offers_no_load(DesktopWindow& window, StartUpCase const& c) {
    auto& d = window.driver();
    auto const card = "document.querySelector(" + json(chat_model_card()).dump() + ")";
    EXPECT_EQ(d.wait_for(card + "?.querySelector('.model-card__badges').textContent.includes(" + json(c.badge).dump() +
                         ") && !!" + card + ".querySelector('[data-testid=card-delete]') && !" + card +
                         ".querySelector('[data-testid=card-load]')"),
              true)
        << window.page_text();
    for (auto const& [width, height] : kSizes) {
        SCOPED_TRACE(width);
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
        scroll_to(d, chat_model_card("[data-testid=card-delete]"));
        test::expect_on_screen(d, chat_model_card("[data-testid=card-verify]"));
        test::expect_on_screen(d, chat_model_card("[data-testid=card-delete]"));
        EXPECT_EQ(d.run_sync("return !!" + card + ".querySelector('[data-testid=card-load]')"), false);
    }
}

// The settings ask to load the last model at start, and its file was damaged since it was installed: the
// start-up load is refused as a damaged file. Neither the chat (which shows that failure) nor the model's
// card offers Load, before or after Re-check confirmed the damage, and the card's words after Re-check do
// not ask for another. English with a file cut short (as a user met it; the listing calls it damaged
// too), German with a file changed at its size (only the refusal tells); each language in one window, at
// both sizes.
TEST(DamagedModel, AStartUpLoadRefusedAsDamagedLeavesNoLoadInTheChatOrOnTheCardBeforeOrAfterReCheck) {
    for (auto const& c :
         {StartUpCase{storage::Language::En, Damage::Cut, "Models", "The runtime reported a failure.",
                      "Choose a model under Models and load it there.", "Damaged", "card-failure",
                      "The model file is damaged or cannot be read. Delete it and download it again.", "Re-check"},
          StartUpCase{storage::Language::De, Damage::Changed, "Modelle", "Die Laufzeit hat einen Fehler gemeldet.",
                      "Wähle unter „Modelle“ ein Modell und lade es dort.", "Beschädigt", "verification",
                      "Die Datei stimmt nicht mit ihrer veröffentlichten Prüfsumme überein. Lösche sie und lade sie "
                      "erneut herunter.",
                      "Prüfe sie"}}) {
        SCOPED_TRACE(c.models);
        DesktopWindow window(with_damaged_chat_model(c.language, c.damage, AtStart::LoadTheLastModel));
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        // The start-up load has been refused by the time the chat shows the failed runtime.
        ASSERT_EQ(d.wait_for_value("document.querySelector('[data-testid=chat-runtime-failure]')?.textContent ?? null",
                                   c.failure, 60s),
                  c.failure)
            << window.page_text();
        EXPECT_EQ(window.command("get_runtime_status")["code"], "model_damaged");
        ASSERT_NO_FATAL_FAILURE(expect_the_chat_offers_no_load(window, c));
        window.open_section(c.models);
        ASSERT_NO_FATAL_FAILURE(expect_the_card_offers_no_load(window, c));

        test::press(d, chat_model_card("[data-testid=card-verify]"));
        auto const words = chat_model_card("[data-testid=" + c.checked_id + "]");
        ASSERT_EQ(
            d.wait_for_value("document.querySelector(" + json(words).dump() + ")?.textContent ?? null", c.checked, 60s),
            c.checked)
            << window.page_text();
        auto const notices =
            d.run_sync("return [...document.querySelectorAll(" + json(chat_model_card(".notice")).dump() +
                       ")].map((notice) => notice.textContent).join(' | ')");
        EXPECT_EQ(notices.get<std::string>().find(c.asks), std::string::npos) << notices;
        for (auto const& [width, height] : kSizes) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            scroll_to(d, words);
            test::expect_on_screen(d, words);
        }
        ASSERT_NO_FATAL_FAILURE(expect_the_card_offers_no_load(window, c));
        ASSERT_NO_FATAL_FAILURE(expect_the_chat_offers_no_load(window, c));
    }
}

} // namespace
} // namespace quelvarn
