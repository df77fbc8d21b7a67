// Dictation in the chat composer, in the real window under Xvfb: the microphone plays a recording of
// tone bursts (QUELVARN_TEST_AUDIO_WAV), the real whisper-cli transcribes with a generated model that
// hears "Hello there." in anything, and the speech-model setup downloads from the stand-in hub; a
// failed download in Settings' voice card.
// Needs DISPLAY and WebKitWebDriver on PATH; scripts/e2e sets both and installs whisper-cli.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <test_support/audio_fixtures.h>
#include <test_support/https_stand_in.h>
#include <test_support/real_whisper.h>
#include <test_support/whisper_model_writer.h>

#include "desktop_window.h"
#include "on_screen.h"
#include "test_paths.h"

namespace quelvarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::DesktopWindow;

constexpr char const* kBaseModel = "whisper-base-q5_1";
constexpr std::uint64_t kBaseModelBytes = 59707625;

// The build folder holding the desktop program (…/apps/desktop/quelvarn-desktop).
fs::path build_root() {
    return fs::path(test::kDesktopApp).parent_path().parent_path().parent_path();
}

// A WAV of tone bursts, 16-bit at 48 kHz, as the microphone of the test build plays it.
void write_bursts(fs::path const& wav, double seconds) {
    std::vector<std::int16_t> samples;
    for (float sample : test::tone_bursts(seconds, 48000))
        samples.push_back(static_cast<std::int16_t>(sample * 32767.0f));
    test::write_text_file(wav, test::wav_bytes(1, 16, 1, 48000, test::pcm16_bytes(samples)));
}

json voice_status(DesktopWindow& window) {
    return window.command("voice_status");
}

// Polls voice_status until `field` is `value`; the last status either way.
json wait_for_voice(DesktopWindow& window, std::string const& field, bool value) {
    auto const deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (true) {
        auto status = voice_status(window);
        if (status.value(field, !value) == value || std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(100ms);
    }
}

// The chat with the recorded microphone, the real speech program and a speech model of the base
// model's size in the data folder, in the language `language()` gives.
class ChatDictation : public ::testing::Test {
protected:
    virtual storage::Language language() const { return storage::Language::En; }

    void SetUp() override {
        m_whisper = test::real_whisper_cli(build_root());
        if (::access(m_whisper.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no whisper-cli at " << m_whisper << " (scripts/build-whisper-cli installs it)";
        write_bursts(m_folder / "bursts.wav", 30.0);
        m_window = std::make_unique<DesktopWindow>(test::WindowStart{
            .settings = [language = language()](storage::AppSettings& settings) { settings.language = language; },
            .prepare =
                [](fs::path const& data) {
                    fs::create_directories(data / "speech");
                    test::write_whisper_test_model(data / "speech" / (std::string(kBaseModel) + ".bin"),
                                                   kBaseModelBytes);
                },
            .env = {{"QUELVARN_TEST_AUDIO_WAV", (m_folder / "bursts.wav").string()},
                    {"QUELVARN_WHISPER_CLI", m_whisper.string()}}});
        ASSERT_TRUE(m_window->driver().started()) << m_window->driver().log();
    }

    // Presses the microphone once it offers dictation (its title reads `dictate`), and waits for the
    // recording.
    void start_recording(std::string const& dictate = "Dictate") {
        auto& d = m_window->driver();
        ASSERT_EQ(
            d.wait_for("document.querySelector('[data-testid=dictation-start]')?.title === " + json(dictate).dump() +
                       " && !document.querySelector('[data-testid=dictation-start]').disabled"),
            true)
            << m_window->page_text();
        test::press(d, "[data-testid=dictation-start]");
        ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=dictation]')?.dataset.phase === 'recording'"), true)
            << m_window->page_text();
    }

    test::TempDir m_folder;
    fs::path m_whisper;
    std::unique_ptr<DesktopWindow> m_window;
};

TEST_F(ChatDictation, StopAfterTwoSecondsAddsTheWordsAfterTheDraft) {
    auto& d = m_window->driver();
    m_window->open_chat_with_model_loaded();
    d.type(d.element("[data-testid=composer]"), "Draft");
    start_recording();
    auto const began = std::chrono::steady_clock::now();
    EXPECT_EQ(voice_status(*m_window)["recording"], true);
    ASSERT_EQ(d.wait_for("!!document.querySelector('[role=meter] [data-lit=true]')"), true)
        << d.run_sync("return document.querySelector('[role=meter]')?.outerHTML ?? null").dump();
    std::this_thread::sleep_until(began + 2s);
    test::press(d, "[data-testid=dictation-stop]");

    auto const composer = "document.querySelector('[data-testid=composer]').value";
    ASSERT_EQ(d.wait_for_value(composer, "Draft Hello there.", 60s), "Draft Hello there.") << m_window->page_text();
    // The box has the focus as the words show: a key pressed at once lands after them.
    d.press_keys("!");
    EXPECT_EQ(d.wait_for_value(composer, "Draft Hello there.!"), "Draft Hello there.!")
        << "the focus is on " << d.run_sync("return document.activeElement?.outerHTML.slice(0, 120) ?? null").dump();
    // The render that showed the words cleared any failure notice above the box.
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=dictation-notice]')"), nullptr);
    auto status = wait_for_voice(*m_window, "transcribing", false);
    EXPECT_EQ(status["recording"], false) << status.dump();
    EXPECT_FALSE(fs::exists(m_window->data() / "voice" / "clip.wav"));
}

TEST_F(ChatDictation, LeavingTheChatDuringARecordingEndsIt) {
    auto& d = m_window->driver();
    test::press(d, "[data-testid=new-chat]");
    start_recording();
    EXPECT_EQ(voice_status(*m_window)["recording"], true);
    m_window->open_section("Settings");
    ASSERT_FALSE(d.element("#setting-context").empty());
    auto status = wait_for_voice(*m_window, "recording", false);
    EXPECT_EQ(status["recording"], false) << status.dump();
    EXPECT_EQ(status["transcribing"], false) << status.dump();
    EXPECT_FALSE(fs::exists(m_window->data() / "voice" / "clip.wav"));
}

// While recording, the microphone's controls take a line of their own: the box keeps its width and
// Send stays beside it, inside the smallest window, in German.
class GermanChatDictationWindow : public ChatDictation {
protected:
    storage::Language language() const override { return storage::Language::De; }
};

TEST_F(GermanChatDictationWindow, SendStaysInTheSmallestWindowWhileRecording) {
    auto& d = m_window->driver();
    test::press(d, "[data-testid=new-chat]");
    ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
    auto const dictate = d.wait_for("document.querySelector('[data-testid=dictation-start]')?.title");
    ASSERT_TRUE(dictate.is_string()) << m_window->page_text();
    start_recording(dictate.get<std::string>());
    for (auto const* control : {"[data-testid=send-button]", "[data-testid=dictation-stop]", "[data-testid=composer]"})
        test::expect_on_screen(d, control);
    test::press(d, "[data-testid=dictation-cancel]");
}

// No speech model yet: the microphone walks the user through the download, which the stand-in hub
// answers with bytes that are not the published file.
TEST(SpeechSetup, DownloadShowsProgressThenTheChecksumFailureAndOffersRetry) {
    test::TempDir folder;
    // Files of the catalogue's sizes, all zeros (sparse): the size is right, the checksum is not.
    auto const served = folder / "hub";
    fs::create_directories(served);
    for (auto const& [file, bytes] :
         {std::pair{"ggml-tiny-q5_1.bin", 32152673ull}, std::pair{"ggml-base-q5_1.bin", 59707625ull},
          std::pair{"ggml-small-q5_1.bin", 190085487ull}}) {
        std::ofstream(served / file).close();
        fs::resize_file(served / file, bytes);
    }
    auto hub = test::HttpsStandIn::start();
    ASSERT_TRUE(is_ok(hub));
    (*hub)->serve_folder(served);
    // Slow enough for the progress to be seen.
    (*hub)->set_fault("", test::StandInFault::of(test::StandInFault::Kind::Throttle, 12 * 1024 * 1024));

    // A microphone is there; without one the button is disabled.
    write_bursts(folder / "bursts.wav", 5.0);
    DesktopWindow window({.env = {{"QUELVARN_TEST_AUDIO_WAV", (folder / "bursts.wav").string()},
                                  {"QUELVARN_HUB_URL", (*hub)->base_url()},
                                  {"QUELVARN_CA_FILE", (*hub)->ca_file().string()},
                                  {"QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI}}});
    auto& d = window.driver();
    ASSERT_TRUE(d.started()) << d.log();
    test::press(d, "[data-testid=new-chat]");
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=dictation-start]')?.title === "
                         "'No speech model installed'"),
              true)
        << window.page_text();
    test::press(d, "[data-testid=dictation-start]");
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=speech-setup] h3')?.textContent"), "Set up dictation")
        << window.page_text() << d.run_sync("return document.querySelector('.composer')?.outerHTML").dump();
    ASSERT_EQ(d.wait_for("document.querySelector('[data-testid=speech-setup-download]')?.disabled === false"), true)
        << window.page_text();
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=speech-setup-download]').textContent"),
              "Download and start");

    d.run_sync(R"js(
        window.__progress = [];
        new MutationObserver(() => {
          const shown = document.querySelector("[data-testid=speech-setup-progress]")?.textContent;
          if (shown && window.__progress[window.__progress.length - 1] !== shown) window.__progress.push(shown);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        return null;
    )js");
    test::press(d, "[data-testid=speech-setup-download]");
    auto error = d.wait_for("document.querySelector('[data-testid=speech-setup-error]')?.textContent", 120s);
    ASSERT_TRUE(error.is_string()) << window.page_text();
    // A sentence for a person; the id and both digests only under "Technical details".
    EXPECT_EQ(error, "The speech model could not be downloaded. Press Retry to try again.");
    auto const raw =
        d.run_sync("return document.querySelector('[data-testid=speech-setup-error-details] code').textContent");
    EXPECT_NE(raw.get<std::string>().find("does not match its published checksum and was deleted"), std::string::npos)
        << raw.dump();
    EXPECT_EQ(window.page_text().find("does not match"), std::string::npos) << window.page_text();

    auto progress = d.run_sync("return window.__progress");
    bool midway = false;
    for (auto const& text : progress) {
        auto const shown = text.get<std::string>();
        midway = midway ||
                 (shown.starts_with("Downloading… ") && shown != "Downloading… 0%" && shown != "Downloading… 100%");
    }
    EXPECT_TRUE(midway) << progress.dump();
    EXPECT_EQ(d.run_sync("const b = document.querySelector('[data-testid=speech-setup-download]');"
                         "return [b.textContent, b.disabled]"),
              json::array({"Retry", false}));
    EXPECT_EQ(d.run_sync("return document.querySelector('[data-testid=speech-setup-progress]')"), nullptr);
    // With the setup open in the smallest window, the composer's Send is still in sight.
    ASSERT_NO_FATAL_FAILURE(test::use_smallest_window(d));
    test::expect_on_screen(d, "[data-testid=send-button]");
    auto status = window.command("voice_status");
    EXPECT_EQ(status["installedModels"], json::array()) << status.dump();
    EXPECT_TRUE(!fs::exists(window.data() / "speech") || fs::is_empty(window.data() / "speech"));
}

// Settings' voice card in both languages, at 1280×800 and in the smallest window: a speech-model
// download that fails (the hub refuses every connection) says so in the row of the model whose Download
// was pressed, with that button, in view.
TEST(VoiceSettings, AFailedDownloadShowsBesideTheButtonThatStartedItInView) {
    struct Case {
        storage::Language language;
        std::string settings;
        std::string failure;
    };
    for (auto const& c :
         {Case{storage::Language::En, "Settings",
               "Quelvarn could not reach the server. Check the internet connection and try again."},
          Case{storage::Language::De, "Einstellungen",
               "Quelvarn konnte den Server nicht erreichen. Prüfe die Internetverbindung und versuche es erneut."}}) {
        SCOPED_TRACE(c.settings);
        DesktopWindow window({.settings = [&](storage::AppSettings& settings) { settings.language = c.language; },
                              .env = {{"QUELVARN_HUB_URL", "https://127.0.0.1:1"},
                                      {"QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI}}});
        auto& d = window.driver();
        ASSERT_TRUE(d.started()) << d.log();
        window.open_section(c.settings);
        // Each size presses another model's Download, so that the failure waited for is the new one.
        for (auto const& [width, height, model] :
             {std::tuple{1280, 800, "whisper-tiny-q5_1"}, std::tuple{640, 520, "whisper-small-q5_1"}}) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(test::use_window_size(d, width, height));
            auto const row = "[data-testid=speech-model][data-model-id=" + std::string(model) + "]";
            test::press(d, row + " [data-testid=speech-model-download]");
            EXPECT_EQ(
                d.wait_for("document.querySelector('" + row + " [data-testid=voice-settings-error]')?.textContent"),
                c.failure)
                << window.page_text();
            EXPECT_EQ(d.run_sync("return document.querySelectorAll('[data-testid=voice-settings-error]').length"), 1);
            test::expect_on_screen(d, row + " [data-testid=voice-settings-error]");
            // The button is back for another try, in view beside the failure.
            test::expect_on_screen(d, row + " [data-testid=speech-model-download]");
        }
    }
}

} // namespace
} // namespace quelvarn
