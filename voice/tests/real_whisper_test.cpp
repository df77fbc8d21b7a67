// The real whisper-cli (scripts/build-whisper-cli) with the generated test model, which answers
// "Hello there." for any clip.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <core/companion.h>
#include <test_support/audio_fixtures.h>
#include <test_support/real_whisper.h>
#include <test_support/temp_dir.h>
#include <test_support/whisper_model_writer.h>
#include <voice/clip.h>
#include <voice/speech_models.h>
#include <voice/transcription.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

using namespace std::chrono_literals;

// The ids of this process's children, from every thread's children list.
std::string child_processes() {
    // Reads the Linux procfs children file of every thread in this process; an empty result means
    // no child process remains.
    std::string children;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
        children += test::read_text_file(task.path() / "children");
    return children;
}

class RealWhisper : public testing::Test {
protected:
    // One generated test model is written once for the whole suite and shared by every test;
    // TearDownTestSuite deletes the directory with it.
    static void SetUpTestSuite() {
        s_root = std::make_unique<test::TempDir>();
        test::write_whisper_test_model(s_root->path() / "model.bin");
    }
    static void TearDownTestSuite() { s_root.reset(); }

    // Each test is skipped, not failed, when the built whisper-cli is absent or not executable.
    void SetUp() override {
        m_program = test::real_whisper_cli(QUELVARN_BUILD_ROOT);
        if (!core::is_executable_file(m_program))
            GTEST_SKIP() << "no real whisper-cli at " << m_program << " (scripts/build-whisper-cli builds it)";
    }

    std::filesystem::path m_program;
    static std::unique_ptr<test::TempDir> s_root;
};

std::unique_ptr<test::TempDir> RealWhisper::s_root;

TEST_F(RealWhisper, ReportsItsVersion) {
    auto backend = check_whisper_version(m_program);
    EXPECT_NE(backend.version, "") << "whisper-cli names itself in its --version output";
}

TEST_F(RealWhisper, ToneBurstsAreHeardAsHelloThereInEveryLanguage) {
    test::TempDir data;
    auto clip = write_clip_wav(test::tone_bursts(2.0, 16000), data.path());
    ASSERT_TRUE(clip.has_value());
    // Auto is asked too, and the result's language must echo the code of the language that was
    // asked.
    for (auto language :
         {VoiceLanguage::Auto, VoiceLanguage::En, VoiceLanguage::De, VoiceLanguage::Ru, VoiceLanguage::Uk}) {
        SCOPED_TRACE(voice_language_code(language));
        // All runs transcribe the same clip with the same model; only the language differs, and
        // the generated model answers the same text for each.
        auto result = transcribe_clip(m_program, s_root->path() / "model.bin", clip->path(), language, 2, nullptr);
        ASSERT_TRUE(result.has_value()) << voice_error_message(result.error());
        EXPECT_EQ(result->text, "Hello there.");
        EXPECT_EQ(result->language, voice_language_code(language));
    }
}

TEST_F(RealWhisper, APaddedModelOfCatalogueSizeWorksToo) {
    test::TempDir data;
    // The catalogue entry must exist. The test model is written at that entry's download_bytes, so
    // it has the catalogue's size and is found through installed_speech_model.
    auto const base = *find_speech_model("whisper-base-q5_1");
    std::filesystem::create_directories(data / "speech");
    test::write_whisper_test_model(data / "speech" / "whisper-base-q5_1.bin", base.download_bytes);
    auto installed = installed_speech_model(data / "speech", "whisper-base-q5_1");
    ASSERT_TRUE(installed.has_value());
    auto clip = write_clip_wav(test::tone_bursts(1.0, 16000), data.path());
    ASSERT_TRUE(clip.has_value());
    auto result = transcribe_clip(m_program, installed->path, clip->path(), VoiceLanguage::En, 2, nullptr);
    ASSERT_TRUE(result.has_value()) << voice_error_message(result.error());
    EXPECT_EQ(result->text, "Hello there.");
}

TEST_F(RealWhisper, ACancelMidRunLeavesNoChild) {
    test::TempDir data;
    // A long clip keeps the program busy long enough to be cancelled.
    auto clip = write_clip_wav(test::tone_bursts(600.0, 16000), data.path());
    ASSERT_TRUE(clip.has_value());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The canceller sleeps 300 ms and then raises the flag that transcribe_clip was given; the
    // jthread joins when the test ends.
    std::jthread canceller([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel->store(true);
    });
    auto const started = std::chrono::steady_clock::now();
    auto result = transcribe_clip(m_program, s_root->path() / "model.bin", clip->path(), VoiceLanguage::En, 2, cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, VoiceReason::Cancelled);
    // Far less than the ten-minute clip would take to transcribe, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // Compares child_processes() with empty, so a whisper-cli left running or unreaped would fail
    // here.
    EXPECT_EQ(child_processes(), "") << "the program was stopped and reaped";
}

} // namespace
} // namespace quelvarn::voice
