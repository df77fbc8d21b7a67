// A damaged model file in the real window under Xvfb: the chat and the model's card learn of it wherever
// it is told (the start-up load's refusal, a load's refusal in the chat, a Re-check, the listing) and
// offer no Load for it, nor the runtime's Retry; a load the chat asked for is headed as a damaged file;
// Re-check's words say what is left to do and come into view with the Delete they ask for; the first run
// passes over such a model. In English and German, at the default and the smallest window.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <chrono>
#include <filesystem>
#include <fstream>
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
    Cut,         // cut short: the listing calls it damaged, and a load or a Re-check refuses it by its size
    Changed,     // changed at its size, against a published digest: only a load (refused) or a Re-check tells
    Overwritten, // its first bytes overwritten at its size: no GGUF header, which the listing and a load find
};

enum class AtStart { Nothing, LoadTheLastModel };

// What a damaged file's first bytes were overwritten with.
std::string const kOverwritten(64, '\0');

// The window sizes each check is made at: the default and the smallest.
constexpr std::pair<int, int> kSizes[] = {{1280, 800}, {640, 520}};

// Installs the chat model again with 1 MiB of weights after its header, damaged as `damage` says: cut
// short of its weights (its header still reads), whole but published with a digest it does not have, or
// with its first bytes overwritten (the size it was installed with).
void damage_chat_model(std::filesystem::path const& data, Damage damage) {
    auto weights = test::llama_header();
    auto const header_size = weights.size();
    weights.resize(header_size + 1024 * 1024, '\0');
    if (damage == Damage::Overwritten)
        weights.replace(0, kOverwritten.size(), kOverwritten);
    auto const digest = damage == Damage::Changed ? std::optional(std::string(64, '0')) : std::nullopt;
    auto path = test::install_model(data / "models", {.id = test::kChatModelId, .name = "Tiny Chat", .sha256 = digest},
                                    weights);
    ASSERT_TRUE(is_ok(path));
    if (damage == Damage::Cut)
        std::filesystem::resize_file(*path, header_size + 4096);
}

// A window in `language` whose chosen model's file was damaged after it was installed.
test::WindowStart with_damaged_chat_model(storage::Language language, Damage damage,
                                          AtStart at_start = AtStart::Nothing,
                                          test::FirstRun first_run = test::FirstRun::Done) {
    return {.settings =
                [=](storage::AppSettings& s) {
                    s.language = language;
                    s.auto_load_last_model = at_start == AtStart::LoadTheLastModel;
                },
            .prepare = [=](std::filesystem::path const& data) { damage_chat_model(data, damage); },
            .first_run = first_run};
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

// Scrolls the first element matching `css` to the middle of its view, as a person scrolls to it, or
// (`block` "end") just into view at its bottom, as a person scrolls down until it shows.
void scroll_to(DriverSession& d, std::string const& css, std::string const& block = "center") {
    d.run_sync("document.querySelector(" + json(css).dump() + ")?.scrollIntoView({block: " + json(block).dump() + "})");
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
// server starts, headed as a damaged file (as Models heads it, sending the user there) with its reason in
// the window's language, and the composer no longer offers to load that file.
TEST(DamagedModel, LoadingAChangedModelInTheChatIsHeadedAsADamagedFileAndNotOfferedAgain) {
    struct Case {
        storage::Language language;
        Damage damage;
        std::string sentence;
        std::string cause;
    };
    std::string const en = "The model file is damaged or cannot be read. Re-check it in Models, or delete it and "
                           "download it again.";
    std::string const de = "Die Modelldatei ist beschädigt oder nicht lesbar. Prüfe sie unter „Modelle“ erneut oder "
                           "lösche sie und lade sie noch einmal herunter.";
    for (auto const& c :
         {Case{storage::Language::En, Damage::Changed, en,
               "The file's contents do not match the checksum published for it."},
          Case{storage::Language::De, Damage::Changed, de,
               "Der Inhalt der Datei stimmt nicht mit der für sie veröffentlichten Prüfsumme überein."}}) {
        SCOPED_TRACE(c.cause);
        DesktopWindow window(with_damaged_chat_model(c.language, c.damage));
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(window.press_load_in_a_new_chat());
        ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=chat-error]')?.textContent ?? null", 60s),
                  c.sentence)
            << window.page_text();
        EXPECT_EQ(d.wait_for("!document.querySelector('[data-testid=load-candidate]')"), true) << window.page_text();
        EXPECT_EQ(text_of(d, "[data-testid=chat-error-cause]"), c.cause) << window.page_text();
        EXPECT_EQ(window.command("get_runtime_status")["state"], "idle");
    }
}

// The chosen model's first bytes are overwritten while Models shows its card with Load: the card's Load is
// refused as a damaged file, with its reason in the window's language, in view with the Delete it asks
// for, and neither the card nor the chat offers Load after.
TEST(DamagedModel, ALoadOfAFileOverwrittenAtItsStartIsRefusedAsDamagedAndNotOfferedAgain) {
    struct Case {
        storage::Language language;
        std::pair<int, int> size;
        std::string models;
        std::string sentence;
        std::string cause;
    };
    for (auto const& c :
         {Case{storage::Language::En, kSizes[0], "Models",
               "The model file is damaged or cannot be read. Re-check it, or delete it and download it again.",
               "Quelvarn checks a model's file before it loads it, and this one is incomplete, was changed, or "
               "cannot be read."},
          Case{storage::Language::De, kSizes[1], "Modelle",
               "Die Modelldatei ist beschädigt oder nicht lesbar. Prüfe sie erneut oder lösche sie und lade sie noch "
               "einmal herunter.",
               "Quelvarn prüft die Datei eines Modells vor dem Laden, und diese ist unvollständig, verändert oder "
               "nicht lesbar."}}) {
        SCOPED_TRACE(c.models);
        DesktopWindow window({.settings = [&](storage::AppSettings& s) { s.language = c.language; }});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, c.size.first, c.size.second));
        window.open_section(c.models);
        auto const load = chat_model_card("[data-testid=card-load]");
        ASSERT_EQ(d.wait_for("!!document.querySelector(" + json(load).dump() + ")"), true) << window.page_text();
        {
            std::fstream file(window.data() / "models" / (std::string(test::kChatModelId) + ".gguf"),
                              std::ios::in | std::ios::out | std::ios::binary);
            file << kOverwritten;
            ASSERT_TRUE(file.good());
        }
        scroll_to(d, load, "end");
        test::press(d, load);
        auto const failure = chat_model_card("[data-testid=card-failure]");
        ASSERT_EQ(d.wait_for_value("document.querySelector(" + json(failure).dump() + ")?.textContent ?? null",
                                   c.sentence, 60s),
                  c.sentence)
            << window.page_text();
        EXPECT_EQ(text_of(d, chat_model_card("[data-testid=card-failure-cause]")), c.cause);
        test::expect_on_screen(d, failure);
        test::expect_on_screen(d, chat_model_card("[data-testid=card-delete]"));
        EXPECT_EQ(d.wait_for("!document.querySelector(" + json(load).dump() + ")"), true) << window.page_text();
        EXPECT_EQ(window.command("get_runtime_status")["state"], "idle");

        window.open_section("Chat");
        test::press(d, "[data-testid=new-chat]");
        expect_no_load_in_the_chat(window);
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

// Models' runtime card shows the failed start-up load without Retry: it would load the damaged file again.
void expect_no_retry_on_the_runtime_card(DesktopWindow& window, StartUpCase const& c) {
    auto& d = window.driver();
    EXPECT_EQ(
        d.wait_for_value("document.querySelector('[data-testid=runtime-check-text]')?.textContent ?? null", c.failure),
        c.failure)
        << window.page_text();
    EXPECT_EQ(d.wait_for("!!document.querySelector('[data-testid=runtime-check]') && "
                         "!document.querySelector('[data-testid=runtime-retry]')"),
              true)
        << window.page_text();
}

// Re-check, pressed as a person does once it shows at the foot of the view: its words (`words`) come into
// view with the Delete they ask for, at each size.
void expect_re_check_words_in_view_with_delete(DesktopWindow& window, StartUpCase const& c, std::string const& words) {
    auto& d = window.driver();
    auto const verify = chat_model_card("[data-testid=card-verify]");
    for (auto const& [width, height] : kSizes) {
        SCOPED_TRACE(width);
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
        scroll_to(d, verify, "end");
        test::press(d, verify);
        ASSERT_EQ(
            d.wait_for_value("document.querySelector(" + json(words).dump() + ")?.textContent ?? null", c.checked, 60s),
            c.checked)
            << window.page_text();
        test::expect_on_screen(d, words);
        test::expect_on_screen(d, chat_model_card("[data-testid=card-delete]"));
    }
}

// The settings ask to load the last model at start, and its file was damaged since it was installed: the
// start-up load is refused as a damaged file. Neither the chat (which shows that failure) nor the model's
// card offers Load, nor Models' runtime card Retry, before or after Re-check confirmed the damage, and the
// card's words after Re-check do not ask for another and come into view with Delete. A file cut short (as
// a user met it; the listing calls it damaged too), changed at its size (only the refusal tells), or
// overwritten at its start (no GGUF header); each case in one window, at both sizes.
TEST(DamagedModel, AStartUpLoadRefusedAsDamagedLeavesNoLoadInTheChatOrOnTheCardBeforeOrAfterReCheck) {
    std::string const en_checked = "The model file is damaged or cannot be read. Delete it and download it again.";
    std::string const de_checked =
        "Die Modelldatei ist beschädigt oder nicht lesbar. Lösche sie und lade sie noch einmal herunter.";
    for (auto const& c :
         {StartUpCase{storage::Language::En, Damage::Cut, "Models", "The runtime reported a failure.",
                      "Choose a model under Models and load it there.", "Damaged", "card-failure", en_checked,
                      "Re-check"},
          StartUpCase{storage::Language::De, Damage::Changed, "Modelle", "Die Laufzeit hat einen Fehler gemeldet.",
                      "Wähle unter „Modelle“ ein Modell und lade es dort.", "Beschädigt", "verification",
                      "Die Datei stimmt nicht mit ihrer veröffentlichten Prüfsumme überein. Lösche sie und lade sie "
                      "erneut herunter.",
                      "Prüfe sie"},
          StartUpCase{storage::Language::En, Damage::Overwritten, "Models", "The runtime reported a failure.",
                      "Choose a model under Models and load it there.", "Damaged", "card-failure", en_checked,
                      "Re-check"},
          StartUpCase{storage::Language::De, Damage::Overwritten, "Modelle", "Die Laufzeit hat einen Fehler gemeldet.",
                      "Wähle unter „Modelle“ ein Modell und lade es dort.", "Beschädigt", "card-failure", de_checked,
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
        ASSERT_NO_FATAL_FAILURE(expect_no_retry_on_the_runtime_card(window, c));
        ASSERT_NO_FATAL_FAILURE(expect_the_card_offers_no_load(window, c));

        auto const words = chat_model_card("[data-testid=" + c.checked_id + "]");
        ASSERT_NO_FATAL_FAILURE(expect_re_check_words_in_view_with_delete(window, c, words));
        auto const notices =
            d.run_sync("return [...document.querySelectorAll(" + json(chat_model_card(".notice")).dump() +
                       ")].map((notice) => notice.textContent).join(' | ')");
        EXPECT_EQ(notices.get<std::string>().find(c.asks), std::string::npos) << notices;
        ASSERT_NO_FATAL_FAILURE(expect_no_retry_on_the_runtime_card(window, c));
        ASSERT_NO_FATAL_FAILURE(expect_the_card_offers_no_load(window, c));
        ASSERT_NO_FATAL_FAILURE(expect_the_chat_offers_no_load(window, c));
    }
}

// The first run with the chosen model installed but damaged: it proposes another model, saying why the one
// on disk is passed over, and goes on to the download, not to "You are ready". In English with a file cut
// short (the listing tells), in German with one changed at its size whose start-up load the settings ask
// for (only the refusal tells, which may come after the flow has read the models); the step's words and
// Continue in view at both sizes.
TEST(DamagedModel, TheFirstRunProposesAnotherModelThanADamagedInstalledOneSayingWhy) {
    struct Case {
        storage::Language language;
        Damage damage;
        AtStart at_start;
        std::string why;
        std::string ready;
    };
    for (auto const& c :
         {Case{storage::Language::En, Damage::Cut, AtStart::Nothing,
               "Tiny Chat is installed, but its file is damaged, so it cannot be loaded. Delete it under Models and "
               "download it again.",
               "You are ready"},
          Case{storage::Language::De, Damage::Changed, AtStart::LoadTheLastModel,
               "Tiny Chat ist installiert, aber seine Datei ist beschädigt und lässt sich nicht laden. Lösche sie "
               "unter „Modelle“ und lade sie noch einmal herunter.",
               "Alles bereit"}}) {
        SCOPED_TRACE(c.ready);
        DesktopWindow window(with_damaged_chat_model(c.language, c.damage, c.at_start, test::FirstRun::Pending));
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        test::press(d, "[data-testid=onboarding-start]");
        test::press(d, "[data-testid=onboarding-continue]");
        ASSERT_EQ(d.wait_for_value("document.querySelector('[data-testid=onboarding-damaged]')?.textContent ?? null",
                                   c.why, 60s),
                  c.why)
            << window.page_text();
        auto const proposal = d.wait_for("document.querySelector('[data-testid=onboarding-proposal]')?.textContent");
        ASSERT_TRUE(proposal.is_string()) << window.page_text();
        EXPECT_EQ(proposal.get<std::string>().find("Tiny Chat"), std::string::npos) << proposal;
        EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=onboarding-options] "
                             "[data-model-id=" +
                             std::string(test::kChatModelId) + "]')"),
                  false);
        for (auto const& [width, height] : kSizes) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            test::expect_whole_in_view(d, "[data-testid=onboarding-damaged]");
            test::expect_on_screen(d, "[data-testid=onboarding-continue]");
        }
        test::press(d, "[data-testid=onboarding-continue]");
        EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=onboarding]')?.dataset.step === 'download'"), true)
            << window.page_text();
        EXPECT_EQ(window.page_text().find(c.ready), std::string::npos);
    }
}

} // namespace
} // namespace quelvarn
