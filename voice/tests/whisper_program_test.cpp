/*
 * Exercises how the whisper-cli speech backend is found, how its version is read, and how that
 * version is kept between lookups. The lookup tries the `QUELVARN_WHISPER_CLI` override first and
 * then fixed places relative to the executable. A failed lookup reports every place it tried, in
 * order. A fake program copied into temporary directories stands in for the backend. Environment
 * variables steer which output stream the fake prints its version to. A `ProbeCache` file holds
 * the version, and a logging wrapper counts how often the program is actually started.
 */
#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/eventually.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>
#include <voice/transcription.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

// The path comes from `QUELVARN_FAKE_WHISPER_CLI` in `test_paths.h`.
std::filesystem::path const kFakeProgram = QUELVARN_FAKE_WHISPER_CLI;

// Creates the missing directories first and overwrites any earlier copy, so a test can install to
// the same place twice.
void install_fake(std::filesystem::path const& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::copy_file(kFakeProgram, at, std::filesystem::copy_options::overwrite_existing);
}

// The relative override is logged under the `quelvarn_voice::binary` target and then skipped. The
// lookup then finds the copy in `bin/whisper.cpp`, because `bin/whisper-cli` does not exist.
TEST(WhisperLookup, ARelativeOverrideIsRefusedAndTheLookupGoesOn) {
    test::TempDir root;
    auto const executable = root / "bin" / "quelvarn-desktop";
    install_fake(root / "bin" / "whisper.cpp" / "whisper-cli");
    test::ScopedEnv named("QUELVARN_WHISPER_CLI", "tools/whisper-cli");
    core::LogCapture capture;
    auto found = locate_whisper_cli_beside(executable);
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(found->path, root / "bin" / "whisper.cpp" / "whisper-cli");
    EXPECT_EQ(found->version, "Whisper.cpp version 1.9.1 (fake)");
    auto warning = capture.find("ignoring QUELVARN_WHISPER_CLI: a release build only accepts an absolute path");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->target, "quelvarn_voice::binary");
    EXPECT_EQ(*warning->field("path"), "tools/whisper-cli");
}

// An empty override counts as relative, which is why the message shows an empty path followed by
// "refused: not absolute". The places beside the executable are listed in the order they are
// tried, ending with the `lib` tree one level up.
TEST(WhisperLookup, TheFailureListsEveryPlaceLookedIn) {
    test::TempDir root;
    auto const executable = root / "bin" / "quelvarn-desktop";
    {
        test::ScopedEnv named("QUELVARN_WHISPER_CLI", "");
        auto found = locate_whisper_cli_beside(executable);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind, core::ErrorKind::Unsupported);
        auto const bin = (root / "bin").string();
        EXPECT_TRUE(found.error().text.starts_with(
            "no speech backend found. Looked in:  (QUELVARN_WHISPER_CLI, refused: not absolute), " + bin +
            "/whisper-cli, " + bin + "/whisper.cpp/whisper-cli, "))
            << found.error().text;
        EXPECT_TRUE(found.error().text.ends_with(bin + "/../lib/Quelvarn/whisper.cpp/whisper-cli"))
            << found.error().text;
    }
    {
        // An absolute override that cannot run is listed and the installed places are tried.
        test::write_text_file(root / "plain-file", "not a program");
        // The override is absolute but names a plain file that cannot run, so it is listed without
        // "refused" and the lookup continues.
        test::ScopedEnv named("QUELVARN_WHISPER_CLI", (root / "plain-file").c_str());
        install_fake(root / "lib" / "Quelvarn" / "whisper.cpp" / "whisper-cli");
        // The path `bin/..` only resolves when `bin` exists, so `bin` is created even though
        // nothing is installed there.
        std::filesystem::create_directories(root / "bin");
        auto found = locate_whisper_cli_beside(executable);
        ASSERT_TRUE(found.has_value());
        // The found path keeps its `..` segment rather than being normalised.
        EXPECT_EQ(found->path, root / "bin" / ".." / "lib" / "Quelvarn" / "whisper.cpp" / "whisper-cli");
        std::filesystem::remove(found->path);
        auto missing = locate_whisper_cli_beside(executable);
        ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().text.starts_with(
            "no speech backend found. Looked in: " + (root / "plain-file").string() + " (QUELVARN_WHISPER_CLI), "));
    }
    {
        // With the variable unset and no executable path, there is nowhere to look, so the list
        // after "Looked in: " is empty.
        test::ScopedEnv named("QUELVARN_WHISPER_CLI", nullptr);
        auto found = locate_whisper_cli_beside(std::nullopt);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().text, "no speech backend found. Looked in: ");
    }
}

// An absolute override that runs is used ahead of the installed places, and a warning records that
// it came from the environment.
TEST(WhisperLookup, AnAbsoluteOverrideWinsWithAWarning) {
    test::TempDir root;
    install_fake(root / "custom" / "stt");
    test::ScopedEnv named("QUELVARN_WHISPER_CLI", (root / "custom" / "stt").c_str());
    core::LogCapture capture;
    auto found = locate_whisper_cli_beside(root / "bin" / "quelvarn-desktop");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, root / "custom" / "stt");
    EXPECT_TRUE(capture.contains("using a backend named by QUELVARN_WHISPER_CLI"));
}

// The fake prints its version to the stream named by `QUELVARN_FAKE_WHISPER_VERSION`. With "none"
// it prints nothing, which yields an empty version while the path is still returned.
TEST(WhisperVersion, TakesTheFirstLineNamingWhisperFromEitherStream) {
    struct Case {
        char const* where;
        std::string_view version;
    };
    Case const cases[] = {
        {"stdout", "Whisper.cpp version 1.9.1 (fake)"}, {"stderr", "Whisper.cpp version 1.9.1 (fake)"}, {"none", ""}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.where);
        test::ScopedEnv where("QUELVARN_FAKE_WHISPER_VERSION", c.where);
        auto backend = check_whisper_version(kFakeProgram);
        EXPECT_EQ(backend.path, kFakeProgram);
        EXPECT_EQ(backend.version, c.version);
    }
    // A program that cannot start gives an empty version instead of an error.
    EXPECT_EQ(check_whisper_version("/nonexistent/whisper-cli").version, "");
}

// The script answers one line and then sleeps for ten minutes. The call must return once the 3 s
// limit passes, keep the line it already read, and log a warning whose error field names the
// limit.
TEST(WhisperVersion, AProgramThatNeverAnswersIsStoppedAtTheLimit) {
    test::TempDir root;
    auto const program = root / "slow";
    test::write_script(program, "echo whisper 1\nexec sleep 600\n");
    core::LogCapture capture;
    auto const started = std::chrono::steady_clock::now();
    // A limit that a loaded machine's shell meets for its first line, far below the program's ten minutes.
    auto backend = check_whisper_version(program, std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kPatience);
    EXPECT_EQ(backend.version, "whisper 1");
    auto warning = capture.find("the speech backend's version is unknown");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning->field("error"), program.string() + " did not answer within 3 s");

    // Such an answer holds for this lookup only.
    test::ScopedEnv named("QUELVARN_WHISPER_CLI", program.c_str());
    // The probe pairs a cache file with the same 3 s limit, so this lookup also times out.
    SpeechProbe const probe{core::ProbeCache(root / "probes" / "whisper-cli.json"), std::chrono::seconds(3)};
    auto found = locate_whisper_cli_beside(std::nullopt, probe);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "whisper 1");
    // A version read from a program that timed out is used for this lookup but never written to
    // the cache file.
    EXPECT_FALSE(std::filesystem::exists(probe.cache->file()));
}

// The wrapper appends a line to `log` each time it starts and then runs the fake. Counting those
// lines shows whether a lookup ran the program or took the version from the cache.
TEST(WhisperVersion, KeptWhileTheProgramIsUnchanged) {
    test::TempDir root;
    auto const wrapper = root / "whisper-cli";
    auto const log = root / "started";
    test::write_logging_wrapper(wrapper, log, kFakeProgram);
    test::ScopedEnv named("QUELVARN_WHISPER_CLI", wrapper.c_str());
    test::ScopedEnv where("QUELVARN_FAKE_WHISPER_VERSION", "stdout");
    SpeechProbe const probe{core::ProbeCache(root / "probes" / "whisper-cli.json")};
    // Nothing is kept before the first lookup has run the program.
    EXPECT_EQ(kept_whisper_version(wrapper, probe), std::nullopt);

    auto first = locate_whisper_cli_beside(std::nullopt, probe);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->version, "Whisper.cpp version 1.9.1 (fake)");
    EXPECT_EQ(locate_whisper_cli_beside(std::nullopt, probe).value(), *first);
    EXPECT_EQ(kept_whisper_version(wrapper, probe), first->version);
    // Two lookups started the program once, so the second lookup was answered from the cache.
    EXPECT_EQ(test::count_lines(log), 1u);

    // Appending to the wrapper changes the program file, which makes the cached version stale.
    test::write_text_file(wrapper, test::read_text_file(wrapper) + "# changed\n");
    EXPECT_EQ(kept_whisper_version(wrapper, probe), std::nullopt);
    EXPECT_EQ(locate_whisper_cli_beside(std::nullopt, probe).value(), *first);
    // The stale entry forces one more start, which reads the same version again.
    EXPECT_EQ(test::count_lines(log), 2u);
}

// Matching is exact: case-sensitive, with no trimming, and the empty string is rejected.
TEST(VoiceLanguage, OnlyTheFiveExactCodes) {
    EXPECT_EQ(parse_voice_language("auto"), VoiceLanguage::Auto);
    EXPECT_EQ(parse_voice_language("en"), VoiceLanguage::En);
    EXPECT_EQ(parse_voice_language("de"), VoiceLanguage::De);
    EXPECT_EQ(parse_voice_language("ru"), VoiceLanguage::Ru);
    EXPECT_EQ(parse_voice_language("uk"), VoiceLanguage::Uk);
    for (std::string_view other : {"fr", "EN", "Auto", " en", ""})
        EXPECT_FALSE(parse_voice_language(other).has_value()) << other;
}

} // namespace
} // namespace quelvarn::voice
