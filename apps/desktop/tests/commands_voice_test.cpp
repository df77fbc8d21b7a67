// Dictation and speech models through the headless harness, as the page calls them.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <test_support/audio_fixtures.h>
#include <test_support/command_harness_client.h>
#include <test_support/eventually.h>
#include <test_support/https_stand_in.h>
#include <test_support/real_whisper.h>
#include <test_support/temp_dir.h>
#include <test_support/whisper_model_writer.h>
#include <voice/clip.h>
#include <voice/speech_models.h>

#include "test_paths.h"

namespace quelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using core::OrderedJson;

// The base model's size in bytes, the same number the catalog reports below as both downloadBytes
// and diskBytes for whisper-base-q5_1.
constexpr std::uint64_t kBaseBytes = 59707625;

// The base model's file at its exact size; its first line steers the fake speech program.
void install_fake_base(fs::path const& data, std::string const& script) {
    auto const path = data / "speech" / "whisper-base-q5_1.bin";
    test::write_text_file(path, script);
    // Resizing after the write keeps the script at the start of the file and pads it to exactly
    // kBaseBytes; writing after the resize would shrink the file again.
    fs::resize_file(path, kBaseBytes);
}

// Two seconds of speech-like bursts that the recorded-input host plays in place of the microphone.
fs::path write_bursts_wav(fs::path const& folder) {
    auto const wav = folder / "bursts.wav";
    std::vector<std::int16_t> samples;
    for (float sample : test::tone_bursts(3.0, 16000))
        samples.push_back(static_cast<std::int16_t>(sample * 32767.0f));
    test::write_text_file(wav, test::wav_bytes(1, 16, 1, 16000, test::pcm16_bytes(samples)));
    return wav;
}

OrderedJson error_of(OrderedJson const& reply) {
    // Indexing a missing "err" on a const reply is not an option, so a reply without one turns
    // into a string holding the whole reply, and the comparison fails and shows that reply.
    return reply.contains("err") ? reply["err"] : OrderedJson("(no error: " + reply.dump() + ")");
}

TEST(VoiceCommands, AnEmptyDataFolder) {
    test::TempDir dir;
    // Without a speech program or a recorded input, the status should say that no backend is
    // available and that recording fails with voice.backend.
    test::ScopedEnv no_program("QUELVARN_WHISPER_CLI", nullptr);
    test::ScopedEnv no_recorded("QUELVARN_TEST_AUDIO_WAV", nullptr);
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    auto status = session->call("voice_status");
    ASSERT_TRUE(is_ok(status));
    // The base model is the selected one even when no model file is installed.
    EXPECT_EQ((*status)["ok"]["selectedModel"], "whisper-base-q5_1");
    EXPECT_EQ((*status)["ok"]["installedModels"], OrderedJson::array());
    EXPECT_EQ((*status)["ok"]["backendAvailable"], false);
    // No sound card on the test machines; null would mean the audio library could not answer.
    EXPECT_EQ((*status)["ok"]["microphonePresent"], false);
    auto started = session->call("start_voice_recording");
    // is_ok only says that the call got an answer; the command's own failure comes back under
    // "err", which is checked next.
    ASSERT_TRUE(is_ok(started));
    EXPECT_EQ(error_of(*started),
              OrderedJson::parse(R"({"code":"voice.backend","message":"this build has no speech backend"})"));
    auto models = session->call("speech_models");
    ASSERT_TRUE(is_ok(models));
    ASSERT_EQ((*models)["ok"].size(), 3u);
    // Compared as dumped text, so the key order and number formatting of the reply must match
    // exactly, which OrderedJson keeps.
    EXPECT_EQ((*models)["ok"][1].dump(),
              R"json({"id":"whisper-base-q5_1","name":"Whisper Base (quantised)","downloadBytes":59707625,)json"
              R"("diskBytes":59707625,"runtimeBytes":314572800,)"
              R"("sha256":"422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898",)"
              R"("licence":"MIT","multilingual":true,"installed":false})");
    ASSERT_TRUE(is_ok(session->finish()));
}

TEST(VoiceCommands, WrongStatesWithTheProgram) {
    test::TempDir dir;
    // With a program set, the failures move from voice.backend to a missing model and a wrong
    // state.
    test::ScopedEnv program("QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI);
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    auto started = session->call("start_voice_recording");
    ASSERT_TRUE(is_ok(started));
    EXPECT_EQ(error_of(*started)["code"], "voice.model_missing");
    auto selected = session->call("select_speech_model", Json{{"modelId", "whisper-tiny-q5_1"}});
    // Selecting a model that has no file fails in the same way as starting a recording without
    // one.
    EXPECT_EQ(error_of(*selected)["code"], "voice.model_missing");

    // Installed while the session is running; the base model can still be selected below without
    // starting a new session.
    install_fake_base(dir / "data", "answer\n");
    auto stopped = session->call("stop_voice_recording");
    ASSERT_TRUE(is_ok(stopped));
    EXPECT_EQ(error_of(*stopped), OrderedJson::parse(R"({"code":"voice.wrong_state","message":"not recording"})"));
    // When nothing is recording, voice_level and cancel answer ok with null rather than an error.
    EXPECT_EQ((*session->call("voice_level"))["ok"], nullptr);
    EXPECT_EQ((*session->call("cancel_voice_recording"))["ok"], nullptr);
    selected = session->call("select_speech_model", Json{{"modelId", "whisper-base-q5_1"}});
    EXPECT_EQ((*selected)["ok"], nullptr) << selected->dump();
    auto settings = session->call("get_settings");
    // A successful selection is stored in the settings as speech_model_id.
    EXPECT_EQ((*settings)["ok"]["speech_model_id"], "whisper-base-q5_1");
    ASSERT_TRUE(is_ok(session->finish()));
}

TEST(VoiceCommands, DictationWithTheRealProgram) {
    auto const program = test::real_whisper_cli(QUELVARN_BUILD_ROOT);
    if (!fs::exists(program))
        GTEST_SKIP() << "no whisper-cli built at " << program;
    test::TempDir dir;
    test::ScopedEnv use_program("QUELVARN_WHISPER_CLI", program.c_str());
    test::ScopedEnv recorded("QUELVARN_TEST_AUDIO_WAV", write_bursts_wav(dir.path()).c_str());
    fs::create_directories(dir / "data" / "speech");
    // The model file is written at kBaseBytes, like the fake one in install_fake_base.
    test::write_whisper_test_model(dir / "data" / "speech" / "whisper-base-q5_1.bin", kBaseBytes);
    auto session = test::HarnessSession::start(dir / "data", {}, 120s);
    ASSERT_TRUE(is_ok(session));
    auto started = session->call("start_voice_recording");
    ASSERT_TRUE(is_ok(started));
    ASSERT_EQ((*started)["ok"], nullptr) << started->dump();
    // One second in, the level must be a number; stopping after about two seconds in all gives the
    // clip the bursts.
    std::this_thread::sleep_for(1s);
    auto level = session->call("voice_level");
    EXPECT_TRUE((*level)["ok"].is_number()) << level->dump();
    std::this_thread::sleep_for(1s);
    auto stopped = session->call("stop_voice_recording");
    ASSERT_TRUE(is_ok(stopped));
    ASSERT_TRUE(stopped->contains("ok")) << stopped->dump();
    EXPECT_EQ((*stopped)["ok"]["text"], "Hello there.");
    EXPECT_EQ((*stopped)["ok"]["language"], "auto");
    EXPECT_TRUE((*stopped)["ok"]["milliseconds"].is_number_unsigned());
    // The clip file is removed once the transcription has answered.
    EXPECT_FALSE(fs::exists(voice::clip_path(dir / "data")));
    ASSERT_TRUE(is_ok(session->finish()));
}

TEST(VoiceCommands, CancelDuringTheTranscription) {
    test::TempDir dir;
    test::ScopedEnv program("QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI);
    test::ScopedEnv recorded("QUELVARN_TEST_AUDIO_WAV", write_bursts_wav(dir.path()).c_str());
    auto const ready = dir / "ready";
    // The script's first line makes the fake program hang; the second names the file it creates
    // once it is running, which the test waits for below.
    install_fake_base(dir / "data", "hang\nready " + ready.string() + "\n");
    auto session = test::HarnessSession::start(dir / "data");
    ASSERT_TRUE(is_ok(session));
    ASSERT_EQ((*session->call("start_voice_recording"))["ok"], nullptr);
    // Stopped once a burst, the pause after it and the next burst were heard: the clip then holds
    // sound and more than the quarter of a second below which nothing is transcribed.
    int phase = 0; // even: waiting for sound, odd: for the pause
    ASSERT_TRUE(test::eventually(
        [&] {
            auto level = session->call("voice_level");
            // A failed call or a null level (not yet recording) counts as not done, and eventually
            // asks again.
            if (!level || !(*level)["ok"].is_number())
                return false;
            // A level above -50.0 counts as sound.
            bool const heard = (*level)["ok"].get<double>() > -50.0;
            // Trace: phase 0 and sound gives 1; then silence with phase 1 gives 2; then sound with
            // phase 2 gives 3, and the wait ends.
            if (heard == (phase % 2 == 0))
                ++phase;
            return phase == 3;
        },
        test::kPatience));
    // An id of its own: the level was asked for any number of times before.
    constexpr std::int64_t stop_id = 1000;
    // Sent without waiting for an answer, because the stop answers only when the transcription
    // ends, and here it hangs until the cancel.
    ASSERT_TRUE(is_ok(session->send_line(test::harness_request("stop_voice_recording", Json::object(), stop_id))));
    // Wait until the program runs and waits (the clip exists only while it is transcribed).
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }, test::kPatience));
    EXPECT_TRUE(fs::exists(voice::clip_path(dir / "data")));
    auto status = session->call("voice_status");
    // While the program runs, the status reports that it is transcribing.
    EXPECT_EQ((*status)["ok"]["transcribing"], true);
    auto const cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(is_ok(session->send("cancel_voice_recording")));
    // Skips every other line, including events without an "id", which read as -1, until the answer
    // to the stop with stop_id arrives.
    auto stopped = session->read_until([&](OrderedJson const& line) { return line.value("id", -1) == stop_id; });
    ASSERT_TRUE(is_ok(stopped));
    // Not the fifteen minutes the program would be given.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, test::kPatience);
    // The pending stop answers with voice.cancelled, and the clip is deleted.
    EXPECT_EQ(error_of(*stopped), OrderedJson::parse(R"({"code":"voice.cancelled","message":"cancelled"})"));
    EXPECT_FALSE(fs::exists(voice::clip_path(dir / "data")));
    ASSERT_TRUE(is_ok(session->finish()));
}

TEST(VoiceCommands, DownloadFromTheHubReportsProgressAndTheChecksumMismatch) {
    auto stand_in = test::HttpsStandIn::start();
    ASSERT_TRUE(is_ok(stand_in));
    auto& hub = **stand_in;
    std::string url;
    // The download URL comes from the catalog built on the local server's base URL, so the request
    // goes to that server.
    for (auto const& entry : voice::speech_catalog_for(hub.base_url()))
        if (entry.id == "whisper-base-q5_1")
            url = entry.download_url;
    // Serves kBaseBytes of 'x' at the URL's path: the right size with the wrong content, so only
    // the checksum can fail.
    hub.serve(url.substr(hub.base_url().size()), std::string(kBaseBytes, 'x'));
    test::TempDir dir;
    test::ScopedEnv hub_url("QUELVARN_HUB_URL", hub.base_url().c_str());
    // The session trusts the certificate of the local HTTPS server through this CA file.
    test::ScopedEnv trust("QUELVARN_CA_FILE", hub.ca_file().c_str());
    auto session = test::HarnessSession::start(dir / "data", {}, 60s);
    ASSERT_TRUE(is_ok(session));
    auto first = session->call("download_speech_model", Json{{"modelId", "whisper-base-q5_1"}});
    // The download answers ok with null at once; its progress arrives as speech-download events.
    EXPECT_EQ((*first)["ok"], nullptr) << first->dump();
    auto second = session->call("download_speech_model", Json{{"modelId", "whisper-tiny-q5_1"}});
    // A second download, for any model, is refused while the first is running.
    EXPECT_EQ(error_of(*second)["message"], "invalid input: a speech model is already downloading");
    auto last = session->read_until([](OrderedJson const& line) {
        // The && keeps lines of other events from having "payload" read.
        return line.value("event", "") == "speech-download" && line["payload"]["done"] == true;
    });
    ASSERT_TRUE(is_ok(last));
    auto finished = session->finish();
    ASSERT_TRUE(is_ok(finished));
    auto events = finished->events("speech-download");
    // At least three events: a first one not done, progress, and a done one that carries the
    // error.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["done"], false);
    EXPECT_EQ(events.back()["done"], true);
    EXPECT_EQ(events.back()["totalBytes"], kBaseBytes);
    // Only the start, up to "got ", is checked.
    EXPECT_TRUE(events.back()["error"].get<std::string>().starts_with(
        "the downloaded whisper-base-q5_1 does not match its published checksum and was deleted (expected "
        "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898, got "))
        << events.back().dump();
    // The file that did not match is deleted, so the speech folder is left empty.
    EXPECT_TRUE(fs::is_empty(dir / "data" / "speech"));
}

} // namespace
} // namespace quelvarn::desktop
