// The `voice` command family through the built program.

#include <gtest/gtest.h>

#include "cli_run_fixture.h"
#include "test_paths.h"

namespace quelvarn::desktop::cli {
namespace {

using cli_fixture::CliFixture;

// Runs the voice commands through the built program with /bin/false as the llama server, the fake
// whisper program set through QUELVARN_WHISPER_CLI, and QUELVARN_TEST_AUDIO_WAV unset. It checks
// the model listing, the help, the device error when no microphone is present, the refusals of bad
// arguments, and the status text when no speech model is installed.
TEST(VoiceCommand, ListingsAndRefusals) {
    CliFixture cli("/bin/false");
    quelvarn::test::ScopedEnv program("QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI);
    // A null value unsets the variable for this scope, so no recorded audio file is offered in
    // place of a microphone.
    quelvarn::test::ScopedEnv no_recorded("QUELVARN_TEST_AUDIO_WAV", nullptr);

    auto models = cli.run({"voice", "models"});
    ASSERT_EQ(models.status, 0) << models.err;
    // Each listing line gives the model's size in bytes, its memory while running, its licence and
    // whether it is installed.
    EXPECT_TRUE(models.out.starts_with("whisper-tiny-q5_1      32152673 bytes  ~250 MB while running  MIT  not "
                                       "installed\n"));
    EXPECT_TRUE(models.out.ends_with("\ndefault: whisper-base-q5_1\n\n")) << models.out;

    auto help = cli.run({"voice"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Quelvarn plugin commands\n"));

    // No sound card on the test machines.
    auto devices = cli.run({"voice", "devices"});
    EXPECT_EQ(devices.status, 1);
    EXPECT_TRUE(devices.err.starts_with("error [unsupported]: unsupported: host       ALSA\n")) << devices.err;
    EXPECT_TRUE(devices.err.ends_with("no microphone is available\n")) << devices.err;

    struct Case {
        std::vector<std::string> args;
        std::string_view error;
    };
    // Record accepts 1 to 60 seconds, so 61 is refused. Transcribe with no model named falls back
    // to the default whisper-base-q5_1, which is not installed here.
    Case const cases[] = {
        {{"voice", "record", "61"}, "error [invalid_input]: invalid input: record takes 1 to 60 seconds\n"},
        {{"voice", "record", "5", "fr"},
         "error [invalid_input]: invalid input: unknown language fr: auto, en, de, ru or uk\n"},
        {{"voice", "download", "whisper-huge"}, "error [not_found]: not found: speech model whisper-huge\n"},
        {{"voice", "transcribe", "x.wav"},
         "error [not_found]: not found: speech model whisper-base-q5_1 is not installed\n"},
        {{"voice", "delete", "whisper-huge"}, "error [not_found]: not found: no such speech model: whisper-huge\n"},
    };
    for (auto const& c : cases) {
        // Each case is labelled by its last argument.
        SCOPED_TRACE(c.args.back());
        auto run = cli.run(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
    }
    auto unknown = cli.run({"voice", "listen"});
    // Errors about an unknown or missing word continue after a blank line, which the starts_with
    // checks leave open.
    EXPECT_TRUE(unknown.err.starts_with("error [invalid_input]: invalid input: unknown voice command: listen\n\n"));
    auto missing = cli.run({"voice", "download"});
    EXPECT_TRUE(missing.err.starts_with("error [invalid_input]: invalid input: expected a speech model id\n\n"));

    auto status = cli.run({"voice", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with(std::string("backend   ") + QUELVARN_FAKE_WHISPER_CLI + "\n")) << status.out;
    EXPECT_NE(status.out.find("\nmicrophone none found\nmodels in  "), std::string::npos) << status.out;
    // With no speech model installed, status says voice input is off, and the language stays at
    // auto.
    EXPECT_TRUE(
        status.out.ends_with("installed  none — voice input is off until one is downloaded\nlanguage   auto\n\n"))
        << status.out;
}

} // namespace
} // namespace quelvarn::desktop::cli
