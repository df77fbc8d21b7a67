// Where the models view tells a person what went wrong and what it found, in the real window under
// Xvfb: a catalogue download whose file is not the published one, a re-check of a model whose file was
// cut, a switch to a model the inference server refuses, a link check with the hub out of reach, and the
// hardware table of the model cards in German at two window sizes. Needs DISPLAY and WebKitWebDriver on
// PATH; scripts/e2e sets both.
#include <ctime>
#include <fstream>
#include <string>

#include <test_support/installed_model.h>

#include "model_window.h"
#include "on_screen.h"
#include "stored_settings.h"
#include "test_paths.h"

namespace quelvarn::e2e {
namespace {

// Words of the back end's English that must not stand outside "Technical details" in a German window.
constexpr char const* kBackEndEnglish[] = {"backend", "exited",  "loading",    "could not",
                                           "cannot",  "refused", "Connection", "error"};

class ModelFailures : public ModelWindowTest {
protected:
    void store_language(storage::Language language) {
        storage::AppSettings settings;
        settings.language = language;
        ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data(), settings));
    }

    // Opens the models view by its title in the navigation and waits for its cards.
    void open_models(test::DriverSession& d, std::string const& title) {
        ASSERT_TRUE(d.started()) << d.log();
        open_view(d, title);
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-model]') && "
                             "!!document.querySelector('[data-testid=model-card]')"),
                  true)
            << page_text(d);
    }

    // The downloadable catalogue card with the smallest file.
    json smallest_catalogue_card(test::DriverSession& d) {
        json smallest;
        for (auto const& card : command(d, "list_models"))
            if (card["source"] == "catalog" && card["downloadable"] == true && card["installed"] == false &&
                (smallest.is_null() || card["file_size_bytes"] < smallest["file_size_bytes"]))
                smallest = card;
        EXPECT_TRUE(smallest.is_object()) << "no downloadable catalogue model";
        return smallest;
    }

    void expect_no_english_outside_details(test::DriverSession& d, std::string const& css) {
        auto const visible = test::text_outside_details(d, css);
        for (auto const* english : kBackEndEnglish)
            EXPECT_EQ(visible.find(english), std::string::npos) << english << " in " << visible;
    }
};

// A catalogue file published with a digest it does not have, all but its last MiB already downloaded
// (sparse files: the test moves one MiB, not gigabytes): the resumed download ends in an integrity
// failure, headed as one (not as input the user typed), with the digests under "Technical details".
TEST_F(ModelFailures, ACatalogueDownloadThatIsNotThePublishedFileIsHeadedAsAnIntegrityFailure) {
    struct Case {
        storage::Language language;
        std::string models;
        std::string sentence;
    };
    for (auto const& c :
         {Case{storage::Language::En, "Models",
               "The downloaded file did not match its published checksum and was removed. Download it again."},
          Case{storage::Language::De, "Modelle",
               "Die heruntergeladene Datei stimmte nicht mit ihrer veröffentlichten Prüfsumme überein und wurde "
               "entfernt. Lade sie erneut herunter."}}) {
        SCOPED_TRACE(c.models);
        ASSERT_NO_FATAL_FAILURE(store_language(c.language));
        test::DriverSession d(QUELVARN_DESKTOP_APP);
        ASSERT_TRUE(d.started()) << d.log();
        auto const card = smallest_catalogue_card(d);
        auto const id = card["id"].get<std::string>();
        auto const size = card["file_size_bytes"].get<std::uint64_t>();
        // {base}/{owner}/{repo}/resolve/main/{path}
        auto const address = card["download_url"].get<std::string>().substr(m_hub->base_url().size() + 1);
        auto const owner = address.substr(0, address.find('/'));
        auto const repo = address.substr(owner.size() + 1, address.find('/', owner.size() + 1) - owner.size() - 1);
        auto const path = address.substr(address.find("/resolve/main/") + 14);

        auto const published = m_folder / ("published-" + id);
        std::ofstream{published};
        std::filesystem::resize_file(published, size);
        auto const commit = m_hub->publish(owner, repo, {{path, "", published}});
        auto const zeros = std::string(64, '0');
        test::HubFileOptions listed;
        listed.oid = zeros;
        m_hub->set_file_options(owner, repo, path, listed);
        auto const partial = models() / (id + ".gguf.part");
        std::ofstream{partial};
        std::filesystem::resize_file(partial, size - 1024 * 1024);
        std::ofstream(models() / (id + ".gguf.part.meta")) << json{
            {"url", m_hub->base_url() + "/" + owner + "/" + repo + "/resolve/" + commit + "/" + path},
            {"total_bytes", size},
            {"sha256", zeros},
            {"started_at", std::time(nullptr)}}.dump();

        open_models(d, c.models);
        auto const css = card_css(id);
        ASSERT_EQ(d.wait_for("!!document.querySelector('" + css + " [data-testid=card-resume]')"), true)
            << page_text(d);
        test::press(d, css + " [data-testid=card-resume]");
        ASSERT_EQ(d.wait_for("document.querySelector('" + css + " [data-testid=download-failure]')?.textContent", 60s),
                  c.sentence)
            << page_text(d);
        // The sentence says it all; the digests stand under "Technical details".
        EXPECT_EQ(d.run_sync("return document.querySelector('" + css + " [data-testid=download-failure-cause]')"),
                  nullptr);
        EXPECT_NE(text_of(d, css + " [data-testid=download-failure-details]").find(zeros), std::string::npos)
            << page_text(d);
        EXPECT_FALSE(std::filesystem::exists(partial));
    }
}

// A model whose file was cut after it was installed: Re-check answers on the card whose button was
// pressed, in view, and not in a banner at the top of the view.
TEST_F(ModelFailures, ReCheckOfACutOffModelShowsItsResultOnItsCardInView) {
    ASSERT_NO_FATAL_FAILURE(test::store_settings_before_start(data()));
    auto weights = test::llama_header();
    weights.resize(weights.size() + 1024 * 1024, '\0');
    auto const path = test::install_model(models(), {.id = "cut", .name = "Cut Llama"}, weights);
    ASSERT_TRUE(is_ok(path));
    std::filesystem::resize_file(*path, weights.size() / 2);
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d, "Models");
    auto const card = card_css("cut");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + card + " [data-testid=card-verify]')"), true) << page_text(d);
    // The view starts at its top, far above the card, once what stands above the card is in.
    json seen;
    ASSERT_TRUE(test::eventually(
        [&] {
            seen = test::on_screen(d, card + " [data-testid=card-verify]");
            return seen.is_object() && seen["inside"] == false;
        },
        test::kPatience))
        << seen.dump();

    test::press(d, card + " [data-testid=card-verify]");
    auto const result = card + " [data-testid=verification], " + card + " [data-testid=card-failure]";
    ASSERT_EQ(d.wait_for("!!document.querySelector(" + json(result).dump() + ") && !document.querySelector('" + card +
                             " [data-testid=card-verify]').disabled",
                         60s),
              true)
        << page_text(d);
    test::expect_on_screen(d, result);
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=models-error]')"), nullptr);
    auto const failure = text_of(d, card + " [data-testid=card-failure]");
    if (!failure.empty()) {
        EXPECT_EQ(failure, "The model file is damaged or cannot be read. Delete it and download it again.");
    }
}

// Alpha runs; the switch to Beta stops it, and the server exits while it loads Beta. In German the card
// and the runtime check say why in German, and the server's English stands only under "Technical
// details".
TEST_F(ModelFailures, InGermanASwitchTheServerRefusesSaysWhyInGerman) {
    ASSERT_NO_FATAL_FAILURE(store_language(storage::Language::De));
    auto const script = m_folder / "server-script.json";
    std::ofstream(script) << "{}";
    set_env("QUELVARN_FAKE_LLAMA_SCRIPT", script.string());
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "alpha", .name = "Alpha"}, test::llama_header())));
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "beta", .name = "Beta"}, test::llama_header())));
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    command(d, "start_runtime", {{"modelId", "alpha"}, {"acceptRisk", false}});
    ASSERT_EQ(command(d, "get_runtime_status")["state"], "ready");
    // The next server the runtime starts prints its log and exits before it serves.
    std::ofstream(script, std::ios::trunc) << json{{"never_healthy", true},
                                                   {"exit_after_ms", 300},
                                                   {"startup_output", {"llama_model_load: error loading model"}}}
                                                  .dump();
    open_models(d, "Modelle");
    auto const beta = card_css("beta");
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + beta + " [data-testid=card-load]')"), true) << page_text(d);
    test::press(d, beta + " [data-testid=card-load]");
    ASSERT_NO_FATAL_FAILURE(press_in_dialog(d, "Beenden und wechseln"));
    ASSERT_EQ(d.wait_for("!!document.querySelector('" + beta + " [data-testid=card-failure-cause]')", 60s), true)
        << page_text(d);

    EXPECT_EQ(text_of(d, beta + " [data-testid=card-failure]"), "Das Modell konnte nicht geladen werden.");
    EXPECT_TRUE(text_of(d, beta + " [data-testid=card-failure-cause]")
                    .starts_with("Der Inferenzserver hat sich beendet, während er das Modell lud."))
        << page_text(d);
    EXPECT_NE(text_of(d, beta + " [data-testid=card-failure-details]").find("llama_model_load"), std::string::npos)
        << page_text(d);
    test::expect_on_screen(d, beta + " [data-testid=card-failure]");
    // The failed runtime's own notice says the same in German once the shell has heard of it.
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=runtime-check-text-cause]')"), true) << page_text(d);
    EXPECT_TRUE(text_of(d, "[data-testid=runtime-check-text-cause]").starts_with("Der Inferenzserver")) << page_text(d);
    expect_no_english_outside_details(d, ".notice--danger");
}

// With the hub out of reach, checking a link says, in German, that the server could not be reached and
// why, with the back end's English under "Technical details", as a download does.
TEST_F(ModelFailures, InGermanALinkCheckWithTheHubOutOfReachSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(store_language(storage::Language::De));
    test::ScopedEnv offline("QUELVARN_HUB_URL", "https://127.0.0.1:1");
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    open_models(d, "Modelle");
    d.type(d.element("[data-testid=own-link]"),
           "https://127.0.0.1:1/someone/linked-llama-GGUF/resolve/main/Linked-Llama.Q4_K_M.gguf");
    test::press(d, "[data-testid=own-check]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-link-error]')", 60s), true) << page_text(d);
    EXPECT_EQ(text_of(d, "[data-testid=own-link-error]"),
              "Quelvarn konnte den Server nicht erreichen. Prüfe die Internetverbindung und versuche es erneut.");
    EXPECT_EQ(text_of(d, "[data-testid=own-link-error-cause]"), "127.0.0.1 hat keine Verbindung angenommen.");
    EXPECT_FALSE(text_of(d, "[data-testid=own-link-error-details]").empty()) << page_text(d);
    expect_no_english_outside_details(d, ".notice--danger");
}

// In German the labels of a card's "Recommended hardware" are long: at 1280×800 and at 960×700 every
// label and value of every opened table stays inside its card, and no value is squeezed to a sliver.
TEST_F(ModelFailures, InGermanTheHardwareTableOfEveryCardStaysInItsCard) {
    ASSERT_NO_FATAL_FAILURE(store_language(storage::Language::De));
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    for (auto const& [width, height] : {std::pair{1280, 800}, std::pair{960, 700}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
        // The view is read afresh for each size.
        ASSERT_NO_FATAL_FAILURE(open_view(d, "Chat"));
        ASSERT_NO_FATAL_FAILURE(open_models(d, "Modelle"));
        // Every table opened, with the rows about this device once the hardware report is read.
        ASSERT_EQ(d.wait_for(R"js((() => {
            const tables = [...document.querySelectorAll(".model-card__requirements")];
            tables.forEach((table) => { table.open = true; });
            return tables.length > 0 && tables.every((table) => table.querySelectorAll("dd").length >= 8);
          })())js"),
                  true)
            << page_text(d);
        // Measured once the layout has settled: the cards are read while the view fills in.
        auto const cells =
            d.wait_until(R"js((() => {
            const squeezed = [];
            let count = 0;
            for (const card of document.querySelectorAll("[data-testid=model-card]")) {
              const edge = card.getBoundingClientRect();
              for (const cell of card.querySelectorAll(".model-card__requirements dt, .model-card__requirements dd")) {
                const box = cell.getBoundingClientRect();
                count += 1;
                if ((cell.tagName === "DD" && box.width < 40) || box.left < edge.left || box.right > edge.right + 0.5)
                  squeezed.push([card.dataset.modelId, cell.textContent, Math.round(box.width), Math.round(box.right),
                                 Math.round(edge.right)]);
              }
            }
            return { count, squeezed };
          })())js",
                         [](json const& seen) {
                             return seen.is_object() && seen["count"].get<int>() >= 16 && seen["squeezed"].empty();
                         });
        EXPECT_GE(cells["count"].get<int>(), 16) << cells.dump();
        EXPECT_EQ(cells["squeezed"], json::array()) << cells.dump();
        test::expect_page_fixed(d);
    }
}

} // namespace
} // namespace quelvarn::e2e
