// The models view in the real window under Xvfb: adding a GGUF file chosen through the dialog stand-in
// and a model hub link, a catalogue download cancelled and resumed from the throttled stand-in hub, a
// stopped catalogue and link download before and after a restart, a download with the hub out of reach, a switch to a
// damaged model, the card of a model whose file was cut, and loading and deleting a model too large for this machine.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <algorithm>
#include <string>
#include <vector>

#include <core/fd.h>
#include <test_support/digest.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>

#include "model_window.h"
#include "on_screen.h"
#include "stored_settings.h"
#include "test_paths.h"

namespace quelvarn::e2e {
namespace {

// A small llama header that can be added, padded so that copying and downloading it take a while.
std::string padded_model(std::string const& name, std::size_t size) {
    auto bytes = test::GgufWriter()
                     .text("general.architecture", "llama")
                     .text("general.name", name)
                     .u32("llama.block_count", 2)
                     .u32("llama.context_length", 8192)
                     .u32("llama.embedding_length", 64)
                     .u32("llama.attention.head_count", 4)
                     .u32("llama.attention.head_count_kv", 2)
                     .text("tokenizer.chat_template", "{{ messages }}")
                     .header_for_file(size);
    bytes.resize(std::max<std::size_t>(size, bytes.size()), '\0');
    return bytes;
}

class ModelsView : public ModelWindowTest {
protected:
    void SetUp() override {
        ModelWindowTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data()));
    }

    void open_models(test::DriverSession& d) {
        ASSERT_TRUE(d.started()) << d.log();
        open_view(d, "Models");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-model]') && "
                             "!!document.querySelector('[data-testid=model-card]')"),
                  true)
            << page_text(d);
    }

    // The first catalogue card the window lists that can be downloaded.
    json catalogue_card(test::DriverSession& d) {
        for (auto const& card : command(d, "list_models"))
            if (card["source"] == "catalog" && card["downloadable"] == true && card["installed"] == false)
                return card;
        ADD_FAILURE() << "no downloadable catalogue model";
        return json::object();
    }

    // Clicks a button of the open dialog by its name.
    void confirm_dialog(test::DriverSession& d, std::string const& name) {
        auto button = element_with_text(d, "[role=dialog] button", name);
        ASSERT_FALSE(button.empty()) << page_text(d);
        d.click(button);
        ASSERT_EQ(d.wait_for("!document.querySelector('[role=dialog]')"), true);
    }
};

TEST_F(ModelsView, AGgufFileIsInspectedThenCopiedWithProgressAndListedUnverified) {
    // A real GGUF file named model.bin: had the page sent it on, its facts would show.
    auto const renamed = m_folder / "picked" / "model.bin";
    test::write_binary_file(renamed, padded_model("Renamed", 0));
    auto const chosen = m_folder / "picked" / "Pocket-Llama.Q4_K_M.gguf";
    auto const weights = padded_model("Pocket Llama", 24 * 1024 * 1024);
    test::write_binary_file(chosen, weights);
    answer_next_dialog(renamed.string());
    answer_next_dialog(chosen.string());

    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d);
    test::press(d, "[data-testid=own-choose]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=own-file-error]')?.textContent"),
              "That file is not a .gguf model.");
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=gguf-facts], [data-testid=own-add]')"), false);

    test::press(d, "[data-testid=own-choose]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=gguf-facts]')"), true) << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=own-file-error]')"), nullptr);
    auto const facts = text_of(d, "[data-testid=gguf-facts]");
    for (auto const& fact : {"Pocket Llama", "llama", "8,192", "24 MB"})
        EXPECT_NE(facts.find(fact), std::string::npos) << fact << " in " << facts;

    // Every import payload, and whether the copy's progress was on screen.
    d.run_async(R"js(
        window.__imports = [];
        window.__copying = false;
        new MutationObserver(() => {
          if (document.querySelector("[data-testid=own-copying]")) window.__copying = true;
        }).observe(document.body, { subtree: true, childList: true });
        window.__QUELVARN_BRIDGE__.listen("models://import", (m) => window.__imports.push(m.payload)).then(() => done(null));
    )js");
    test::press(d, "[data-testid=own-add]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=own-file-info]')?.textContent", 60s),
              "Pocket Llama was added. Load it from the list below.")
        << page_text(d);
    EXPECT_EQ(d.run_sync("return window.__copying"), true);
    // The payloads come as events of their own, beside the import's answer.
    auto const copied = json{{"copied_bytes", weights.size()}, {"total_bytes", weights.size()}};
    auto const imports = d.wait_until("window.__imports", [&](json const& seen) {
        return seen.is_array() && !seen.empty() && seen.back() == copied;
    });
    ASSERT_TRUE(imports.is_array() && !imports.empty()) << imports.dump();
    EXPECT_EQ(imports.back(), copied);

    auto const card = d.wait_for(R"js([...document.querySelectorAll("[data-testid=model-card]")]
        .filter((c) => c.querySelector("h3")?.textContent === "Pocket Llama")
        .map((c) => ({ id: c.dataset.modelId, installed: c.dataset.installed, verified: c.dataset.verified }))[0])js");
    ASSERT_TRUE(card.is_object()) << page_text(d);
    EXPECT_EQ(card["installed"], "true");
    EXPECT_EQ(card["verified"], "false");
    auto const copy = core::read_file(models() / (card["id"].get<std::string>() + ".gguf"));
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(*copy == weights) << "the copy differs from the chosen file";
    EXPECT_TRUE(std::filesystem::exists(chosen)) << "the chosen file must stay where it was";
}

TEST_F(ModelsView, AHubLinkIsCheckedThenDownloadedWithProgressAndEndsVerified) {
    auto const body = padded_model("Linked Llama", 8 * 1024 * 1024);
    auto const commit = m_hub->publish("someone", "linked-llama-GGUF", {{"Linked-Llama.Q4_K_M.gguf", body}});
    // The header probe is ranged and goes at full speed; the download crawls.
    auto throttle = test::StandInFault::of(test::StandInFault::Kind::Throttle, 1024 * 1024);
    throttle.unranged_only = true;
    m_hub->set_route_fault("someone", "linked-llama-GGUF", test::StandInHub::Route::File, throttle);

    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d);
    d.type(d.element("[data-testid=own-link]"),
           "  " + m_hub->base_url() + "/someone/linked-llama-GGUF/resolve/main/Linked-Llama.Q4_K_M.gguf ");
    test::press(d, "[data-testid=own-check]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-download]')"), true) << page_text(d);
    auto const panel = text_of(d, "[data-testid=own-model]");
    for (auto const& fact :
         {std::string("someone/linked-llama-GGUF"), std::string("Linked-Llama.Q4_K_M.gguf"), commit.substr(0, 12),
          test::sha256_hex(body).substr(0, 16) + "…", std::string("Linked Llama")})
        EXPECT_NE(panel.find(fact), std::string::npos) << fact << " in " << panel;

    test::press(d, "[data-testid=own-download]");
    EXPECT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-download-bar]')"), true) << page_text(d);
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=own-link-info]')?.textContent", 60s),
              "Linked-Llama.Q4_K_M.gguf was added. Load it from the list below.")
        << page_text(d);

    json installed = json::array();
    for (auto const& card : command(d, "list_models"))
        if (card["installed"] == true)
            installed.push_back(card);
    ASSERT_EQ(installed.size(), 1u) << installed.dump();
    auto const css = card_css(installed[0]["id"]);
    EXPECT_EQ(d.wait_for("document.querySelector('" + css + "')?.dataset.verified"), "true") << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('" + css + "').dataset.installed"), "true");
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=download-failure]')"), false);
}

TEST_F(ModelsView, ACancelledCatalogueDownloadIsOfferedAtOnceAndResumedFromWhereItStopped) {
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d);
    auto const entry = publish(catalogue_card(d));
    auto throttle = test::StandInFault::of(test::StandInFault::Kind::Throttle, 512 * 1024);
    throttle.unranged_only = true; // the resume goes at full speed
    hub().set_fault(entry.pinned_path, throttle);
    auto const card = card_css(entry.id);

    test::press(d, card + " [data-testid=card-download]");
    confirm_dialog(d, "Download it");
    ASSERT_EQ(
        d.wait_for("document.querySelector('" + card + " [data-testid=download-percent]')?.textContent").is_string(),
        true)
        << page_text(d);
    test::press(d, card + " [data-testid=card-cancel]");
    ASSERT_EQ(d.wait_for("!document.querySelector('" + card +
                         " [data-testid=download-progress]') && "
                         "!!document.querySelector('" +
                         card + " [data-testid=card-resume]')"),
              true)
        << page_text(d);

    // Another view and back: the models view reads everything afresh.
    open_view(d, "Chat");
    open_view(d, "Models");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=card-resume]')"), true) << page_text(d);
    EXPECT_FALSE(text_of(d, card + " [data-testid=resume-offer]").empty());
    auto const partial = command(d, "get_partial_download", {{"modelId", entry.id}});
    ASSERT_TRUE(partial.is_object()) << partial.dump();
    auto const received = partial["received_bytes"].get<std::uint64_t>();
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, entry.body.size());

    test::press(d, card + " [data-testid=card-resume]");
    EXPECT_EQ(d.wait_for("document.querySelector('" + card + "')?.dataset.installed === 'true'", 60s), true)
        << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('" + card + "').dataset.verified"), "true");
    auto const requests = hub().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, entry.pinned_path);
    EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(received) + "-");
    auto const installed = core::read_file(models() / (entry.id + ".gguf"));
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(*installed == entry.body) << "the resumed file differs from the hub's";
}

// The words of one language for a stopped download.
struct StopWords {
    storage::Language language;
    std::string models;
    std::string download_confirm;
    std::vector<std::string> resume_actions; // Resume, Start over, Discard
    std::string already_downloaded;
    std::string link_stopped;
};

class StoppedDownloads : public ModelsView, public ::testing::WithParamInterface<StopWords> {
protected:
    // The names of the model's partial download files in the models folder.
    std::vector<std::string> partial_files() const {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(models()))
            if (auto name = entry.path().filename().string(); name.find(".part") != std::string::npos)
                names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The catalogue card offers to resume its partial, under its offer; the own-model panel offers nothing.
    void expect_offer(test::DriverSession& d, std::string const& card) {
        auto const words = GetParam();
        // Null until the card offers its partial; then the names of its actions.
        auto const actions =
            d.wait_for("(() => { const actions = [...document.querySelectorAll('" + card +
                       " [data-testid=card-resume], " + card + " [data-testid=card-start-over], " + card +
                       " [data-testid=card-discard]')]; return actions.length ? "
                       "actions.map((b) => b.textContent) : null; })()");
        EXPECT_EQ(actions, json(words.resume_actions)) << page_text(d);
        EXPECT_EQ(d.run_sync("return !!document.querySelector('" + card + " [data-testid=card-download]')"), false);
        EXPECT_TRUE(text_of(d, card + " [data-testid=resume-offer]").ends_with(words.already_downloaded))
            << page_text(d);
    }
};

// A catalogue download cancelled midway keeps its partial and its card offers it at once; a link's
// download stopped from the own-model panel leaves nothing, as the panel says. After a restart on the
// same data folder the folder and the window still agree.
TEST_P(StoppedDownloads, LeaveTheModelsFolderAndTheWindowsWordsInAgreementAlsoAfterARestart) {
    auto const words = GetParam();
    storage::AppSettings settings;
    settings.language = words.language;
    ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data(), settings));
    m_hub->publish("someone", "stopped-llama-GGUF",
                   {{"Stopped-Llama.Q4_K_M.gguf", padded_model("Stopped Llama", 12 * 1024 * 1024)}});
    // Header probes are ranged and go at full speed; the downloads crawl.
    auto throttle = test::StandInFault::of(test::StandInFault::Kind::Throttle, 512 * 1024);
    throttle.unranged_only = true;
    m_hub->set_route_fault("someone", "stopped-llama-GGUF", test::StandInHub::Route::File, throttle);
    std::string card;
    std::string id;
    {
        test::DriverSession d(QUELVARN_DESKTOP_APP);
        ASSERT_TRUE(d.started()) << d.log();
        open_view(d, words.models);
        auto const entry = publish(catalogue_card(d));
        id = entry.id;
        card = card_css(id);
        hub().set_fault(entry.pinned_path, throttle);

        test::press(d, card + " [data-testid=card-download]");
        confirm_dialog(d, words.download_confirm);
        ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=download-percent]')"), true)
            << page_text(d);
        test::press(d, card + " [data-testid=card-cancel]");
        ASSERT_NO_FATAL_FAILURE(expect_offer(d, card));
        EXPECT_EQ(partial_files(), (std::vector<std::string>{id + ".gguf.part", id + ".gguf.part.meta"}));

        d.type(d.element("[data-testid=own-link]"),
               m_hub->base_url() + "/someone/stopped-llama-GGUF/resolve/main/Stopped-Llama.Q4_K_M.gguf");
        test::press(d, "[data-testid=own-check]");
        test::press(d, "[data-testid=own-download]");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-download-bar]')"), true) << page_text(d);
        test::press(d, "[data-testid=own-stop-download]");
        EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=own-link-info]')?.textContent"), words.link_stopped)
            << page_text(d);
        EXPECT_EQ(partial_files(), (std::vector<std::string>{id + ".gguf.part", id + ".gguf.part.meta"}));
    }
    ASSERT_NO_FATAL_FAILURE(wait_until_window_closed());

    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    open_view(d, words.models);
    ASSERT_NO_FATAL_FAILURE(expect_offer(d, card));
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=own-link-info], "
                         "[data-testid=own-downloading], [data-testid=download-failure]')"),
              false)
        << page_text(d);
    EXPECT_EQ(partial_files(), (std::vector<std::string>{id + ".gguf.part", id + ".gguf.part.meta"}));
}

INSTANTIATE_TEST_SUITE_P(Languages, StoppedDownloads,
                         ::testing::Values(StopWords{storage::Language::En,
                                                     "Models",
                                                     "Download it",
                                                     {"Resume", "Start over", "Discard"},
                                                     "already downloaded.",
                                                     "Stopped. Nothing was left behind."},
                                           StopWords{storage::Language::De,
                                                     "Modelle",
                                                     "Herunterladen",
                                                     {"Fortsetzen", "Neu beginnen", "Verwerfen"},
                                                     "bereits heruntergeladen.",
                                                     "Gestoppt. Es ist nichts zurückgeblieben."}),
                         [](auto const& named) {
                             return named.param.language == storage::Language::En ? "English" : "German";
                         });

// Presses the card's Load button once it can be used and waits for the card's failure notice.
void load_until_it_fails(test::DriverSession& d, std::string const& card) {
    ASSERT_NO_FATAL_FAILURE(test::press(d, card + " [data-testid=card-load]"));
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=card-failure]')", 60s), true)
        << page_text(d);
}

// A → Stop and switch → a damaged B: A is stopped, B fails. The failure shows beside B's Load, in view
// and worded as a damaged file, and A's card is read again: no longer Loaded, with its Load button back.
TEST_F(ModelsView, ASwitchToADamagedModelShowsTheFailureOnItsCardAndTheStoppedModelCanLoadAgain) {
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "alpha", .name = "Alpha"}, test::llama_header())));
    // Its sidecar promises a digest that the file does not have.
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "beta", .name = "Beta", .sha256 = std::string(64, '0')},
                                          test::llama_header())));
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    command(d, "start_runtime", {{"modelId", "alpha"}, {"acceptRisk", false}});
    open_models(d);
    auto const alpha = card_css("alpha");
    auto const beta = card_css("beta");
    auto const alpha_loaded =
        "document.querySelector('" + alpha + " .model-card__badges')?.textContent.includes('Loaded')";
    ASSERT_EQ(d.wait_for(alpha_loaded), true) << page_text(d);

    test::press(d, beta + " [data-testid=card-load]");
    ASSERT_FALSE(element_with_text(d, "[role=dialog] button", "Stop and switch").empty()) << page_text(d);
    confirm_dialog(d, "Stop and switch");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + beta + " [data-testid=card-failure]')", 60s), true)
        << page_text(d);

    // The user is in Models already: the sentence does not send them there.
    EXPECT_EQ(text_of(d, beta + " [data-testid=card-failure]"),
              "The model file is damaged or cannot be read. Re-check it, or delete it and download it again.");
    EXPECT_EQ(text_of(d, beta + " [data-testid=card-failure-cause]"),
              "The file's contents do not match the checksum published for it.")
        << page_text(d);
    test::expect_on_screen(d, beta + " [data-testid=card-failure]");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=models-error]')"), nullptr);
    EXPECT_EQ(d.wait_for("!(" + std::string(alpha_loaded) + ") && !!document.querySelector('" + alpha +
                         " [data-testid=card-load]')"),
              true)
        << page_text(d);
    EXPECT_EQ(command(d, "get_runtime_status")["state"], "idle");
}

// A model whose file was cut after it was installed: its card calls it damaged before anything is tried
// and offers what helps (Re-check, Delete) rather than a Load that cannot work; its Re-check is refused
// as a damaged model, and its card says so, with the back end's account of the sizes kept in the notice.
TEST_F(ModelsView, AModelWhoseFileWasCutIsCalledDamagedOnItsCardWhichOffersNoLoad) {
    auto const whole = padded_model("Cut Llama", 4 * 1024 * 1024);
    auto const path = test::install_model(models(), {.id = "cut", .name = "Cut Llama"}, whole);
    ASSERT_TRUE(is_ok(path));
    std::filesystem::resize_file(*path, whole.size() / 2);
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d);
    auto const card = card_css("cut");
    auto const badges = "document.querySelector('" + card + " .model-card__badges')?.textContent ?? ''";
    auto const no_load = "!!document.querySelector('" + card +
                         " [data-testid=card-delete]') && !document.querySelector('" + card +
                         " [data-testid=card-load]')";
    ASSERT_EQ(d.wait_for("(" + badges + ").includes('Damaged') && " + no_load), true) << page_text(d);
    EXPECT_EQ(d.run_sync("return (" + badges + ").includes('Verified')"), false);
    test::press(d, card + " [data-testid=card-verify]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=card-failure]')", 60s), true)
        << page_text(d);
    // Re-check was the button pressed: the sentence says what is left to do.
    EXPECT_EQ(text_of(d, card + " [data-testid=card-failure]"),
              "The model file is damaged or cannot be read. Delete it and download it again.");
    auto const notice = d.run_sync("return document.querySelector('" + card +
                                   " [data-testid=card-failure]').parentElement.textContent");
    EXPECT_NE(notice.get<std::string>().find("the file of cut has " + std::to_string(whole.size() / 2) +
                                             " bytes, but it had " + std::to_string(whole.size()) +
                                             " when it was installed: it is incomplete or damaged"),
              std::string::npos)
        << notice;
    test::expect_on_screen(d, card + " [data-testid=card-failure]");
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=models-error]')"), nullptr);
    EXPECT_EQ(d.wait_for(no_load), true) << page_text(d);
    EXPECT_EQ(command(d, "get_runtime_status")["state"], "idle");
}

// With the hub out of reach (a port that refuses every connection) nothing is received: the card says
// the hub could not be reached, with the cause, and promises no downloaded part that does not exist.
TEST_F(ModelsView, ADownloadThatNeverReachedTheHubSaysSoAndPromisesNoKeptPart) {
    test::ScopedEnv offline("QUELVARN_HUB_URL", "https://127.0.0.1:1");
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d);
    auto const id = catalogue_card(d)["id"].get<std::string>();
    auto const card = card_css(id);

    test::press(d, card + " [data-testid=card-download]");
    confirm_dialog(d, "Download it");
    auto const failure =
        d.wait_for("document.querySelector('" + card + " [data-testid=download-failure]')?.textContent", 60s);
    ASSERT_TRUE(failure.is_string()) << page_text(d);
    EXPECT_NE(failure.get<std::string>().find("could not reach the model hub"), std::string::npos) << failure;
    EXPECT_EQ(failure.get<std::string>().find("kept"), std::string::npos) << failure;
    EXPECT_FALSE(text_of(d, card + " [data-testid=download-failure-cause]").empty()) << page_text(d);
    EXPECT_EQ(command(d, "get_partial_download", {{"modelId", id}}), nullptr);
}

// The English text of every element outside "Technical details" that shows the failures in `css`.
std::string outside_details(test::DriverSession& d, std::string const& css) {
    return d
        .run_sync("return [...document.querySelectorAll(" + json(css).dump() + R"js()].map((notice) => {
            const copy = notice.cloneNode(true);
            copy.querySelectorAll("details").forEach((details) => details.remove());
            return copy.textContent;
          }).join(" | ");)js")
        .get<std::string>();
}

// In the German window the cause of a damaged model and of a hub out of reach is German; the back end's
// English stands only under "Technical details".
TEST_F(ModelsView, InGermanTheCausesOfADamagedModelAndAnUnreachableHubAreGerman) {
    storage::AppSettings settings;
    settings.language = storage::Language::De;
    ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data(), settings));
    test::ScopedEnv offline("QUELVARN_HUB_URL", "https://127.0.0.1:1");
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "beta", .name = "Beta", .sha256 = std::string(64, '0')},
                                          test::llama_header())));
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    open_view(d, "Modelle");
    auto const beta = card_css("beta");
    ASSERT_NO_FATAL_FAILURE(load_until_it_fails(d, beta));
    EXPECT_EQ(text_of(d, beta + " [data-testid=card-failure-cause]"),
              "Der Inhalt der Datei stimmt nicht mit der für sie veröffentlichten Prüfsumme überein.");
    EXPECT_NE(text_of(d, beta + " [data-testid=card-failure-details]").find("model checksum mismatch"),
              std::string::npos)
        << page_text(d);

    auto const id = catalogue_card(d)["id"].get<std::string>();
    auto const card = card_css(id);
    // Pressed once usable, as a person would: a Download pressed while a read of the cards still holds
    // every card's actions disabled opens nothing.
    ASSERT_NO_FATAL_FAILURE(test::press(d, card + " [data-testid=card-download]"));
    confirm_dialog(d, "Herunterladen");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=download-failure-cause]')", 60s), true)
        << page_text(d);
    EXPECT_EQ(text_of(d, card + " [data-testid=download-failure-cause]"), "127.0.0.1 hat keine Verbindung angenommen.");

    for (auto const* english : {"checksum", "could not be reached", "cannot reach", "Connection refused", "error"}) {
        SCOPED_TRACE(english);
        EXPECT_EQ(outside_details(d, ".notice--danger").find(english), std::string::npos)
            << outside_details(d, ".notice--danger");
    }
}

TEST_F(ModelsView, LoadingAModelTooLargeForThisMachineAsksForTheRiskAndDeleteUninstallsIt) {
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    // Installed under a catalogue id, so that its card stays once the file is gone.
    auto const model = catalogue_card(d);
    auto const id = model["id"].get<std::string>();
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = id}, test::oversized_llama_header())));
    open_models(d);
    auto const card = card_css(id);
    ASSERT_EQ(d.wait_for("document.querySelector('" + card + "')?.dataset.installed === 'true'"), true) << page_text(d);

    test::press(d, card + " [data-testid=card-load]");
    ASSERT_FALSE(element_with_text(d, "[role=dialog] button", "Load anyway").empty()) << page_text(d);
    EXPECT_NE(text_of(d, "[role=dialog]").find(model["name"].get<std::string>()), std::string::npos);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=models-error]')"), nullptr);
    confirm_dialog(d, "Cancel");
    EXPECT_EQ(command(d, "get_runtime_status")["state"], "idle");

    test::press(d, card + " [data-testid=card-delete]");
    confirm_dialog(d, "Delete");
    EXPECT_EQ(d.wait_for("document.querySelector('" + card +
                         "')?.dataset.installed === 'false' && "
                         "!!document.querySelector('" +
                         card + " [data-testid=card-download]')"),
              true)
        << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=models-error]')"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(models() / (id + ".gguf")));
}

} // namespace
} // namespace quelvarn::e2e
