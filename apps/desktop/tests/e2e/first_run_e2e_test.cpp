// The first-run flow in the real window under Xvfb: skipping it, going from a fresh data folder to
// a downloaded model that the chat offers to load through all five steps, against the throttled
// stand-in hub, ending with a model already installed, and each step's primary button in the window
// at the default and the smallest size.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both.
#include <string>

#include <test_support/installed_model.h>

#include "model_window.h"
#include "on_screen.h"
#include "test_paths.h"

namespace quelvarn::e2e {
namespace {

using FirstRun = ModelWindowTest;

std::string step_of(test::DriverSession& d) {
    auto step = d.run_sync("return document.querySelector('[data-testid=onboarding]')?.dataset.step ?? null");
    return step.is_string() ? step.get<std::string>() : "";
}

void wait_for_step(test::DriverSession& d, std::string const& step, std::chrono::milliseconds limit = test::kPatience) {
    ASSERT_EQ(
        d.wait_for("document.querySelector('[data-testid=onboarding]')?.dataset.step === " + json(step).dump(), limit),
        true)
        << "step " << step_of(d) << ": " << page_text(d);
}

// From the first step to the proposal of the third; answers the proposal's text.
std::string to_the_proposal(test::DriverSession& d) {
    wait_for_step(d, "welcome");
    test::press(d, "[data-testid=onboarding-start]");
    wait_for_step(d, "hardware");
    test::press(d, "[data-testid=onboarding-continue]");
    wait_for_step(d, "model");
    auto const proposal = d.wait_for("document.querySelector('[data-testid=onboarding-proposal]')?.textContent");
    EXPECT_TRUE(proposal.is_string()) << page_text(d);
    return proposal.is_string() ? proposal.get<std::string>() : "";
}

// The list of models ends above the step's buttons, and the card within the window: no model runs on
// under the buttons, once the step's layout has settled.
void expect_options_clear_of_buttons(test::DriverSession& d) {
    auto const boxes =
        d.wait_until(R"js((() => {
        const box = (css) => document.querySelector(css)?.getBoundingClientRect() ?? null;
        const options = box("[data-testid=onboarding-options]");
        return options && [options.bottom, box(".first-run__actions").top, box(".first-run__card").bottom,
                           window.innerHeight];
      })())js",
                     [](json const& seen) { return seen.is_array() && seen[0] <= seen[1] && seen[2] <= seen[3]; });
    ASSERT_TRUE(boxes.is_array()) << "no list of models: " << page_text(d);
    EXPECT_LE(boxes[0].get<double>(), boxes[1].get<double>()) << boxes.dump();
    EXPECT_LE(boxes[2].get<double>(), boxes[3].get<double>()) << boxes.dump();
}

TEST_F(FirstRun, SkipStoresTheFlagAndOpensTheModelsView) {
    store_first_run_pending();
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    EXPECT_EQ(d.wait_for("document.querySelector('.first-run__step')?.textContent"), "Step 1 of 5") << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('nav')"), nullptr);

    test::press(d, "[data-testid=onboarding-skip]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=own-model]')"), true) << page_text(d);
    EXPECT_EQ(
        d.run_sync("return !!document.querySelector('nav') && !document.querySelector('[data-testid=onboarding]')"),
        true);
    EXPECT_EQ(command(d, "get_settings")["onboarding_completed"], true);
}

TEST_F(FirstRun, AFreshInstallDownloadsTheProposedModelAndEndsInTheChat) {
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    EXPECT_EQ(d.wait_for("document.querySelector('.first-run__step')?.textContent"), "Step 1 of 5") << page_text(d);
    auto const proposal = to_the_proposal(d);
    ASSERT_FALSE(proposal.empty());
    test::expect_on_screen(d, "[data-testid=onboarding-continue]");

    // The proposed model is the card whose name the proposal gives (the longest, should one name hold another).
    json proposed;
    for (auto const& card : command(d, "list_models")) {
        auto const name = card["name"].get<std::string>();
        if (proposal.find(name) != std::string::npos &&
            (proposed.is_null() || name.size() > proposed["name"].get<std::string>().size()))
            proposed = card;
    }
    ASSERT_TRUE(proposed.is_object()) << proposal;
    ASSERT_EQ(proposed["installed"], false);
    auto const entry = publish(proposed);
    auto throttle = test::StandInFault::of(test::StandInFault::Kind::Throttle, 2 * 1024 * 1024);
    throttle.unranged_only = true;
    hub().set_fault(entry.pinned_path, throttle);

    test::press(d, "[data-testid=onboarding-continue]");
    wait_for_step(d, "download");
    EXPECT_NE(text_of(d, "[data-testid=onboarding-consent]").find(entry.name), std::string::npos) << page_text(d);
    test::press(d, "[data-testid=onboarding-download]");
    EXPECT_EQ(d.wait_for("!!document.querySelector('[data-testid=onboarding-progress]')"), true) << page_text(d);
    // Only Cancel while it downloads: the flow cannot be left half way.
    EXPECT_EQ(d.run_sync("return !!document.querySelector('[data-testid=onboarding-skip]')"), false);
    wait_for_step(d, "ready", 60s);
    test::expect_on_screen(d, "[data-testid=onboarding-finish]");

    test::press(d, "[data-testid=onboarding-finish]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('nav') && !!document.querySelector('[data-testid=new-chat]')"), true)
        << page_text(d);
    EXPECT_EQ(d.run_sync("return document.querySelector('nav button[aria-current=page]')?.textContent"), "Chat");
    EXPECT_EQ(command(d, "get_settings")["onboarding_completed"], true);
    for (auto const& card : command(d, "list_models"))
        if (card["id"] == entry.id) {
            EXPECT_EQ(card["installed"], true);
            EXPECT_EQ(card["verified"], true);
        }
    EXPECT_EQ(hub().requests().back().path, entry.pinned_path);

    // The downloaded model is the chosen one: a new chat offers to load it by name.
    EXPECT_EQ(command(d, "get_settings")["selected_model_id"], entry.id);
    test::press(d, "[data-testid=new-chat]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=load-candidate]')?.textContent"), "Load " + entry.name)
        << page_text(d);
}

// A model already on disk is proposed as such (no download, no "after this download"), and the first run
// ends with it chosen: the chat offers to load it at once, before any conversation exists, and a new
// conversation's panel says "Load it here" beside the button that does (not beside "Go to Models").
TEST_F(FirstRun, AnInstalledModelEndsTheFirstRunReadyToLoadInTheChat) {
    ASSERT_TRUE(is_ok(test::install_model(models(), {.id = "tiny-chat", .name = "Tiny Chat"}, test::llama_header())));
    store_first_run_pending();
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    auto const proposal = to_the_proposal(d);
    EXPECT_TRUE(proposal.starts_with("Tiny Chat is already installed")) << proposal;
    EXPECT_EQ(proposal.find("download"), std::string::npos) << proposal;

    test::press(d, "[data-testid=onboarding-continue]");
    wait_for_step(d, "ready");
    EXPECT_EQ(text_of(d, "[data-testid=onboarding-offline]"), "Chatting with this model needs no internet connection.");
    test::press(d, "[data-testid=onboarding-finish]");
    EXPECT_EQ(d.wait_for("document.querySelector('[data-testid=load-candidate]')?.textContent"), "Load Tiny Chat")
        << page_text(d);
    EXPECT_EQ(command(d, "get_settings")["selected_model_id"], "tiny-chat");

    test::press(d, "[data-testid=new-chat]");
    ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=blocked-panel] [data-testid=load-candidate]')"), true)
        << page_text(d);
    EXPECT_NE(text_of(d, "[data-testid=blocked-panel]").find("Load it here"), std::string::npos) << page_text(d);
    EXPECT_EQ(d.run_sync("return [...document.querySelectorAll('[data-testid=blocked-panel] button')]"
                         ".map((b) => b.textContent)"),
              json::array({"Load Tiny Chat"}));
    EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=load-candidate]').length"), 1);
    EXPECT_EQ(command(d, "get_runtime_status")["state"], "idle");
}

// In German, at the default size and at the smallest the window allows, the primary button of each
// step up to the download is inside the window and not covered, and the list of models ends above it.
TEST_F(FirstRun, EachStepKeepsItsPrimaryButtonInTheWindowInGerman) {
    store_first_run_pending(storage::Language::De);
    test::DriverSession d(QUELVARN_DESKTOP_APP);
    ASSERT_TRUE(d.started()) << d.log();
    for (bool const smallest : {false, true}) {
        SCOPED_TRACE(smallest ? "at 640x520" : "at the default size");
        if (smallest) {
            ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
        }
        wait_for_step(d, "welcome");
        EXPECT_EQ(text_of(d, ".first-run__step"), "Schritt 1 von 5");
        test::expect_on_screen(d, "[data-testid=onboarding-start]");
        test::press(d, "[data-testid=onboarding-start]");
        wait_for_step(d, "hardware");
        test::expect_on_screen(d, "[data-testid=onboarding-continue]");
        test::press(d, "[data-testid=onboarding-continue]");
        wait_for_step(d, "model");
        ASSERT_EQ(d.wait_for("!!document.querySelector('[data-testid=onboarding-proposal]')"), true) << page_text(d);
        test::expect_on_screen(d, "[data-testid=onboarding-continue]");
        expect_options_clear_of_buttons(d);
        test::press(d, "[data-testid=onboarding-continue]");
        wait_for_step(d, "download");
        test::expect_on_screen(d, "[data-testid=onboarding-download]");
        test::expect_page_fixed(d);
        // Back to the start for the other size.
        for (auto const* step : {"model", "hardware", "welcome"}) {
            test::press(d, "[data-testid=onboarding-back]");
            wait_for_step(d, step);
        }
    }
}

} // namespace
} // namespace quelvarn::e2e
