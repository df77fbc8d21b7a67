/*
 * Runs transcribe_clip against a scripted command-line program whose behaviour comes from the text
 * written into the model file. Each test therefore decides what the program prints, how it exits
 * and whether it hangs. FakeRun writes that script and a tone-burst clip into a temporary folder,
 * and transcribe passes them with four threads and the given language, cancel flag and options.
 * The tests cover the exact arguments, how output and failed exits become results, full pipes,
 * cancellation, the deadline, the checks made before the program starts, and the clean_transcript
 * and error_tail helpers.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <core/companion.h>
#include <test_support/audio_fixtures.h>
#include <test_support/eventually.h>
#include <test_support/temp_dir.h>
#include <voice/clip.h>
#include <voice/transcription.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

using namespace std::chrono_literals;

// Path to the scripted program, supplied at build time through test_paths.h.
std::filesystem::path const kFake = QUELVARN_FAKE_WHISPER_CLI;

struct FakeRun {
    test::TempDir data;
    std::filesystem::path model = data / "model.bin";
    // Holds an empty path until the constructor has written the real clip.
    ClipFile clip{""};

    explicit FakeRun(std::string const& script) {
        // The model file is also the script: its first line names the behaviour, and later lines
        // such as "log <path>" or "ready <path>" add to it.
        test::write_text_file(model, script);
        auto written = write_clip_wav(test::tone_bursts(1.0, 16000), data.path());
        // A constructor cannot return a failure, so a clip that cannot be written throws and ends
        // the test.
        if (!written)
            throw std::runtime_error("cannot write the clip");
        clip = std::move(*written);
    }
    VoiceResult<Transcription> transcribe(VoiceLanguage language = VoiceLanguage::En,
                                          std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                          TranscribeOptions options = {}) {
        return transcribe_clip(kFake, model, clip.path(), language, 4, cancel, options);
    }
};

TEST(Transcription, PassesExactlyTheTenArgumentsAndCleansTheAnswer) {
    FakeRun run("answer");
    auto const log = run.data / "args.log";
    // The log line makes the program write each argument it received on its own line, which the
    // last check compares as a whole.
    test::write_text_file(run.model, "answer\nlog " + log.string() + "\n");
    auto const started = std::chrono::steady_clock::now();
    auto result = run.transcribe(VoiceLanguage::Auto);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value()) << voice_error_message(result.error());
    EXPECT_EQ(result->text, "Hello there. How are you?");
    EXPECT_EQ(result->language, "auto");
    // Measured inside the call.
    EXPECT_LE(std::chrono::milliseconds(static_cast<std::int64_t>(result->milliseconds)), took);
    // Ten arguments in order: model path, clip path, language "auto", 4 threads, and two flags
    // that take no value.
    EXPECT_EQ(test::read_text_file(log), "--model\n" + run.model.string() + "\n--file\n" + run.clip.path().string() +
                                             "\n--language\nauto\n--threads\n4\n--no-timestamps\n--no-prints\n");
}

TEST(Transcription, OutcomesOfTheProgram) {
    struct Case {
        std::string_view script;
        VoiceError expected;
    };
    Case const cases[] = {
        {"brackets", VoiceError::of(VoiceReason::NothingHeard)},
        {"invalid_utf8", VoiceError::of(VoiceReason::NothingHeard)},
        {"fail\nstatus 3\nstderr a\nstderr \nstderr b\nstderr c\nstderr d\nstderr   ",
         VoiceError::backend("d / c / b")},
        {"fail\nstatus 2\nstderr only line", VoiceError::backend("only line")},
        {"silent_fail", VoiceError::backend("the speech backend exited with exit status: 1")},
    };
    // Output that cleans to nothing, whether only bracketed tags or bytes that are not valid
    // UTF-8, is NothingHeard. A failed exit is a backend error built from the last three non-blank
    // stderr lines, newest first, so a, b, c, d gives "d / c / b". With no stderr, the error names
    // the exit status.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        FakeRun run(std::string(c.script));
        auto result = run.transcribe();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST(Transcription, AFloodOnBothPipesNeverStalls) {
    FakeRun run("flood");
    auto const started = std::chrono::steady_clock::now();
    // A stall would hold the run until the deadline, which ends it with a failure.
    auto result = run.transcribe(VoiceLanguage::De, nullptr, {.deadline = test::kPatience});
    ASSERT_TRUE(result.has_value()) << voice_error_message(result.error());
    EXPECT_EQ(result->text, "Hello there. How are you?");
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPatience);
}

// A grace far longer than a busy machine's delays tells the two endings apart: SIGTERM ends "hang" at
// once, "ignore_term" is killed when the grace has passed. The cancel comes once the program waits.
TEST(Transcription, CancelStopsAHangingProgramAtOnceOrAfterTheGrace) {
    // Three seconds sits far above scheduling delays yet keeps the ignore_term case short.
    constexpr auto kGrace = 3s;
    for (std::string mode : {"hang", "ignore_term"}) {
        SCOPED_TRACE(mode);
        FakeRun run(mode);
        auto const ready = run.data / "ready";
        // The ready line makes the program create that file once it is waiting, and the canceller
        // acts only then.
        test::write_text_file(run.model, mode + "\nready " + ready.string() + "\n");
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::chrono::steady_clock::time_point cancelled_at;
        std::jthread canceller([&] {
            test::eventually([&] { return std::filesystem::exists(ready); }, test::kPatience);
            cancelled_at = std::chrono::steady_clock::now();
            cancel->store(true);
        });
        auto result = run.transcribe(VoiceLanguage::En, cancel, {.term_grace = kGrace});
        // Joining before reading cancelled_at makes the canceller thread's write to it visible
        // here.
        canceller.join();
        auto const took = std::chrono::steady_clock::now() - cancelled_at;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().reason, VoiceReason::Cancelled);
        if (mode == "hang") {
            EXPECT_LT(took, kGrace);
        } else {
            // ignore_term survives SIGTERM, so it ends only when it is killed after the grace: at
            // least 3 s, with 10 s of slack above that.
            EXPECT_GE(took, kGrace);
            EXPECT_LT(took, kGrace + 10s);
        }
    }
}

TEST(Transcription, ACancelRaisedBeforeTheStartRunsNothing) {
    FakeRun run("answer");
    auto const log = run.data / "args.log";
    test::write_text_file(run.model, "answer\nlog " + log.string() + "\n");
    // The flag is raised before the call, so no process starts and the log file is never created.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto result = run.transcribe(VoiceLanguage::En, cancel);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, VoiceReason::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(log)) << "the program was never started";
}

TEST(Transcription, TheDeadlineStopsTheProgram) {
    FakeRun run("hang");
    // A 200 ms deadline ends the hanging program quickly, and the failure carries the fixed text
    // checked below.
    auto result = run.transcribe(VoiceLanguage::En, nullptr, {.deadline = 200ms});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VoiceError::backend("the speech backend did not finish in fifteen minutes"));
}

TEST(Transcription, ChecksBeforeTheStart) {
    FakeRun run("answer");
    // The checks run before any start, in this order: model file, clip file, then the silence gate
    // on the clip's samples.
    auto missing_model = transcribe_clip(kFake, run.data / "none.bin", run.clip.path(), VoiceLanguage::En, 1, nullptr);
    ASSERT_FALSE(missing_model.has_value());
    EXPECT_EQ(missing_model.error().reason, VoiceReason::ModelMissing);

    auto const no_clip = run.data / "voice" / "gone.wav";
    auto missing_clip = transcribe_clip(kFake, run.model, no_clip, VoiceLanguage::En, 1, nullptr);
    ASSERT_FALSE(missing_clip.has_value());
    EXPECT_EQ(missing_clip.error(), VoiceError::audio("no clip to transcribe at " + no_clip.string()));

    // 16000 samples of 0.0 make a clip with no sound, which the gate rejects as Silence.
    auto silent = write_clip_wav(std::vector<float>(16000, 0.0f), run.data.path());
    ASSERT_TRUE(silent.has_value());
    auto gated = transcribe_clip(kFake, run.model, silent->path(), VoiceLanguage::En, 1, nullptr);
    ASSERT_FALSE(gated.has_value());
    EXPECT_EQ(gated.error().reason, VoiceReason::Silence);

    // Using the model file as the program could not start, yet the result is Silence, so the gate
    // runs before any start attempt.
    auto not_a_program = transcribe_clip(run.model, run.model, silent->path(), VoiceLanguage::En, 1, nullptr);
    ASSERT_FALSE(not_a_program.has_value());
    EXPECT_EQ(not_a_program.error().reason, VoiceReason::Silence) << "the gate comes before the start";
}

TEST(Transcription, AProgramThatCannotStartIsABackendFailure) {
    FakeRun run("answer");
    auto const program = run.data / "whisper-cli";
    // No file exists at this path, so the start fails with ENOENT, and that becomes a backend
    // error with the shared start-failure text.
    auto result = transcribe_clip(program, run.model, run.clip.path(), VoiceLanguage::En, 1, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VoiceError::backend(core::start_failure_message(program, ENOENT)));
}

TEST(Transcription, CleanTranscript) {
    struct Case {
        std::string_view output;
        std::string_view text;
    };
    Case const cases[] = {
        {"\n[BLANK_AUDIO]\n  Hello there.  \n How are you?\n", "Hello there. How are you?"},
        {"[BLANK_AUDIO]\n[ Music ]\r\n", ""},
        {"one\r\ntwo\r\n", "one two"},
        {"[00:00.000 --> 00:02.000]  text\n", "[00:00.000 --> 00:02.000]  text"},
        {"  (applause)  ", "(applause)"},
        {"Gr\xc3\xbc\xc3\x9f dich", "Gr\xc3\xbc\xc3\x9f dich"},
        {"bad \xff byte", ""},
        {"", ""},
    };
    // Lines are trimmed and joined with one space, with CR LF treated as a line end. A line that
    // is only one bracketed tag is dropped, but a line with text after a bracket stays whole, and
    // parentheses stay too. Any invalid UTF-8 empties the whole result.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(clean_transcript(c.output), c.text);
    }
}

TEST(Transcription, ErrorTail) {
    // Blank lines are skipped and the last three kept lines come newest first: d, c, b, with a
    // left out.
    EXPECT_EQ(error_tail("a\n\nb\nc\nd\n"), "d / c / b");
    // The trailing CR and blank lines go, but the spaces inside a kept line stay. A line of only
    // spaces counts as blank, which leaves "".
    EXPECT_EQ(error_tail("  padded  \r\n\n\t\n"), "  padded  ");
    EXPECT_EQ(error_tail(" \n\n"), "");
}

} // namespace
} // namespace quelvarn::voice
