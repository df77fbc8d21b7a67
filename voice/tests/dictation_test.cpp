/*
 * Tests dictation through Recorder: choosing and selecting speech models, thread counts, the
 * status record, recording and transcription by a fake speech program, cancelling, leftover clips,
 * and model downloads. DictationRig shares one fake audio host and one Recorder per test, feeds
 * samples with push, and calls stop_and_transcribe with two threads. install_model makes a model
 * look installed by giving a file the catalogue size, with its first lines steering the fake
 * program. Downloads report from other threads through a callback, so those tests guard the
 * collected events with a mutex and poll with eventually.
 */
#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <core/log.h>
#include <core/numbers.h>
#include <net/http_agent.h>
#include <test_support/audio_fixtures.h>
#include <test_support/eventually.h>
#include <test_support/fake_audio_host.h>
#include <test_support/program_script.h>
#include <test_support/temp_dir.h>
#include <voice/clip.h>
#include <voice/dictation.h>
#include <voice/speech_download_job.h>

#include "test_paths.h"

namespace quelvarn::voice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using core::kMiB;

// A proxy on the loopback interface that takes connections and never answers.
class SilentProxy {
public:
    // Binding to port zero lets the kernel pick a free port, which getsockname then reads back.
    // The socket listens but never accepts, so client connections sit in the backlog of 8 and no
    // reply ever comes.
    SilentProxy() {
        m_socket = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(m_socket.get(), generic, length), 0);
        EXPECT_EQ(::listen(m_socket.get(), 8), 0);
        EXPECT_EQ(::getsockname(m_socket.get(), generic, &length), 0);
        m_port = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    // UniqueFd closes the socket when the proxy is destroyed, releasing the port.
    core::UniqueFd m_socket;
    std::uint16_t m_port = 0;
};

// A file of a catalogue model's exact size (that is all "installed" asks); its first line steers the
// fake speech program.
void install_model(fs::path const& speech_dir, std::string const& id, std::string const& script = "answer\n") {
    // ASSERT inside a void helper ends only the helper; the calling test carries on and fails
    // later where the model is needed.
    auto const entry = find_speech_model(id);
    ASSERT_TRUE(entry);
    auto const path = speech_model_path(speech_dir, id);
    test::write_text_file(path, script);
    fs::resize_file(path, entry->download_bytes);
}

using test::mono_16k;

// 8 GiB of free memory, enough that memory never refuses the starts in these tests.
std::optional<std::uint64_t> plenty() {
    return 8192 * kMiB;
}

struct DictationRig {
    test::TempDir dir;
    fs::path speech = dir / "speech";
    test::ScopedEnv program{"QUELVARN_WHISPER_CLI", QUELVARN_FAKE_WHISPER_CLI};
    std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>(mono_16k());
    Recorder recorder{speech, host};
    SpeechSettings settings{"en", std::nullopt};

    // Starts a recording and feeds it one second of speech-like bursts.
    void record_a_second() {
        // ASSERT here ends only this helper; callers go on to stop() either way.
        ASSERT_TRUE(start_dictation(recorder, settings, plenty).has_value());
        ASSERT_TRUE(host->push(test::tone_bursts(1.0, 16000)));
    }
    // A fixed two threads keeps the transcription independent of the machine's processor count.
    VoiceResult<Transcription> stop() { return stop_and_transcribe(recorder, dir.path(), settings, {.threads = 2}); }
};

TEST(SpeechModelChoice, RecommendationByFreeMemory) {
    struct Case {
        std::optional<std::uint64_t> available;
        std::optional<std::string_view> chosen;
        std::string_view failure;
    };
    // 364 MiB is the least free memory that keeps base; one byte less drops to tiny, which still
    // fits at 350 MiB. At 200 MiB even tiny's 314 MB does not fit, so the choice fails. Unknown
    // free memory keeps base.
    Case const cases[] = {
        {std::nullopt, "whisper-base-q5_1", ""},
        {400 * kMiB, "whisper-base-q5_1", ""},
        {364 * kMiB, "whisper-base-q5_1", ""},
        {364 * kMiB - 1, "whisper-tiny-q5_1", ""},
        {350 * kMiB, "whisper-tiny-q5_1", ""},
        {200 * kMiB, std::nullopt, "the speech model needs 314 MB and 200 MB is free"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.available.value_or(0));
        auto chosen = choose_speech_model(c.available);
        if (c.chosen) {
            ASSERT_TRUE(chosen.has_value()) << voice_error_message(chosen.error());
            EXPECT_EQ(*chosen, *c.chosen);
        } else {
            ASSERT_FALSE(chosen.has_value());
            EXPECT_EQ(chosen.error().reason, VoiceReason::NotEnoughMemory);
            EXPECT_EQ(voice_error_message(chosen.error()), c.failure);
        }
    }
}

TEST(SpeechModelChoice, SelectedModelFallsBackInCatalogueOrder) {
    test::TempDir dir;
    // The asked-for model wins only if installed; otherwise the first installed model in catalogue
    // order is used, and base when none is installed.
    EXPECT_EQ(selected_speech_model(dir.path(), std::nullopt).id, "whisper-base-q5_1");
    EXPECT_EQ(selected_speech_model(dir.path(), "whisper-small-q5_1").id, "whisper-base-q5_1");
    install_model(dir.path(), "whisper-small-q5_1");
    install_model(dir.path(), "whisper-tiny-q5_1");
    EXPECT_EQ(selected_speech_model(dir.path(), "whisper-small-q5_1").id, "whisper-small-q5_1");
    EXPECT_EQ(selected_speech_model(dir.path(), std::nullopt).id, "whisper-tiny-q5_1");
    EXPECT_EQ(selected_speech_model(dir.path(), "whisper-huge").id, "whisper-tiny-q5_1");
}

TEST(SpeechModelChoice, ThreadsAndStoredLanguage) {
    struct Case {
        std::optional<unsigned> processors;
        unsigned threads;
    };
    // Threads are half the processors, at least 1 and at most 8; for example, 15 gives 7, and an
    // unknown count gives 2.
    for (auto const& c : {Case{1, 1}, Case{2, 1}, Case{10, 5}, Case{15, 7}, Case{16, 8}, Case{32, 8}, Case{{}, 2}}) {
        SCOPED_TRACE(c.processors.value_or(0));
        EXPECT_EQ(transcription_threads(c.processors), c.threads);
    }
    // An unsupported stored language reads back as Auto rather than failing.
    EXPECT_EQ(stored_voice_language("fr"), VoiceLanguage::Auto);
    EXPECT_EQ(stored_voice_language("uk"), VoiceLanguage::Uk);
}

TEST(VoiceStatusRecord, FieldsInOrderAndTheMicrophoneThreeWays) {
    test::TempDir dir;
    install_model(dir / "speech", "whisper-tiny-q5_1");
    test::ScopedEnv program("QUELVARN_WHISPER_CLI", nullptr);
    struct Case {
        test::FakeAudioScript script;
        nlohmann::ordered_json microphone;
    };
    test::FakeAudioScript none;
    none.has_device = false;
    test::FakeAudioScript broken;
    broken.host_error = "cannot start";
    // A working host gives true, a host without a device gives false, and a failing host gives
    // null, so the field has three states.
    Case const cases[] = {{{}, true}, {none, false}, {broken, nullptr}};
    for (auto const& c : cases) {
        Recorder recorder(dir / "speech", std::make_shared<test::FakeAudioHost>(c.script));
        auto json = voice_status_json(voice_status(recorder, {"fr", "whisper-small-q5_1"}));
        EXPECT_EQ(json["microphonePresent"], c.microphone);
        std::vector<std::string> keys;
        for (auto const& [key, value] : json.items())
            keys.push_back(key);
        // ordered_json keeps insertion order, so this compares the order in which the record
        // writes its fields.
        EXPECT_EQ(keys, (std::vector<std::string>{"backendAvailable", "backendVersion", "microphonePresent",
                                                  "installedModels", "selectedModel", "language", "recording",
                                                  "transcribing"}));
        // The asked-for small model is not installed, so the only installed model is selected, and
        // "fr" appears as auto.
        EXPECT_EQ(json["selectedModel"], "whisper-tiny-q5_1");
        EXPECT_EQ(json["language"], "auto");
        // The installed model is reported with its size in bytes, matching tiny's catalogue size.
        EXPECT_EQ(json["installedModels"][0]["bytes"], 32152673);
    }
}

TEST(VoiceStatusRecord, NeverWaitsForTheSpeechProgram) {
    test::TempDir dir;
    auto const gate = dir / "gate";
    auto const program = dir / "whisper-cli";
    // The program answers only once the test opens the gate.
    test::write_script(program, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexec '" +
                                    QUELVARN_FAKE_WHISPER_CLI + "' \"$@\"\n");
    test::ScopedEnv named("QUELVARN_WHISPER_CLI", program.c_str());
    test::ScopedEnv where("QUELVARN_FAKE_WHISPER_VERSION", "stdout");
    // The probe's result is kept in this cache file, which both recorders below use.
    SpeechProbe const probe{core::ProbeCache(dir / "probes" / "whisper-cli.json")};
    SpeechSettings const settings{"en", std::nullopt};
    {
        Recorder recorder(dir / "speech", std::make_shared<test::FakeAudioHost>(), probe);
        // The first status returns while the program is still blocked: the backend shows as
        // available but its version is not known yet, so it is empty.
        auto const status = voice_status(recorder, settings);
        EXPECT_TRUE(status.backend_available);
        EXPECT_EQ(status.backend_version, "");
        EXPECT_EQ(recorder.backend(), std::nullopt);
        test::write_text_file(gate, "");
        // Opening the gate lets the background probe finish; eventually polls until the recorder
        // has its result.
        EXPECT_TRUE(test::eventually([&] { return recorder.backend().has_value(); }, test::kPatience));
        EXPECT_EQ(voice_status(recorder, settings).backend_version, "Whisper.cpp version 1.9.1 (fake)");
    }
    // The next process over the same data folder knows the version without asking.
    std::filesystem::remove(gate);
    Recorder next(dir / "speech", std::make_shared<test::FakeAudioHost>(), probe);
    EXPECT_EQ(voice_status(next, settings).backend_version, "Whisper.cpp version 1.9.1 (fake)");
}

TEST(Dictation, RefusalsBeforeTheMicrophoneOpens) {
    DictationRig rig;
    {
        // A program path that does not exist leaves this recorder with no backend.
        test::ScopedEnv no_program("QUELVARN_WHISPER_CLI", "/nonexistent/whisper-cli");
        core::LogCapture logs;
        Recorder recorder(rig.speech, rig.host);
        auto started = start_dictation(recorder, rig.settings, plenty);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), VoiceError::backend("this build has no speech backend"));
        (void)start_dictation(recorder, rig.settings, plenty);
        auto warnings = 0;
        for (auto const& record : logs.records())
            warnings += record.message == "no speech backend found; voice input is off";
        EXPECT_EQ(warnings, 1);
    }
    // With the fake program present but no model installed, the refusal is ModelMissing.
    auto started = start_dictation(rig.recorder, rig.settings, plenty);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().reason, VoiceReason::ModelMissing);

    install_model(rig.speech, "whisper-base-q5_1");
    started = start_dictation(rig.recorder, rig.settings, [] { return std::optional<std::uint64_t>(200 * kMiB); });
    ASSERT_FALSE(started.has_value());
    // The need named here is 364 MB for the installed base model, whereas the choice test's
    // failure names 314 MB.
    EXPECT_EQ(voice_error_message(started.error()), "the speech model needs 364 MB and 200 MB is free");
    EXPECT_FALSE(rig.recorder.is_recording());
    // All the refusals above used the same host, and none opened a stream, so the microphone was
    // never touched.
    EXPECT_EQ(rig.host->streams_opened(), 0);
}

TEST(Dictation, StopTranscribesAndLeavesNoClip) {
    DictationRig rig;
    install_model(rig.speech, "whisper-base-q5_1");
    rig.record_a_second();
    auto transcription = rig.stop();
    ASSERT_TRUE(transcription.has_value()) << voice_error_message(transcription.error());
    EXPECT_EQ(transcription->text, "Hello there. How are you?");
    EXPECT_EQ(transcription->language, "en");
    // The clip written for the program is deleted after a successful transcription.
    EXPECT_FALSE(fs::exists(clip_path(rig.dir.path())));
    EXPECT_FALSE(rig.recorder.transcribing());
    // The fields come in the order text, language, milliseconds; the time varies, so only the
    // start is compared.
    EXPECT_TRUE(transcription_json(*transcription)
                    .dump()
                    .starts_with(R"({"text":"Hello there. How are you?","language":"en","milliseconds":)"));
}

TEST(Dictation, ChecksFailingBeforeTheStopKeepTheRecording) {
    DictationRig rig;
    install_model(rig.speech, "whisper-base-q5_1");
    rig.record_a_second();
    // With the model gone, the stop's check fails before the recording is stopped, so recording
    // continues and the stop can be tried again.
    fs::remove(speech_model_path(rig.speech, "whisper-base-q5_1"));
    auto transcription = rig.stop();
    ASSERT_FALSE(transcription.has_value());
    EXPECT_EQ(transcription.error().reason, VoiceReason::ModelMissing);
    EXPECT_TRUE(rig.recorder.is_recording());
    EXPECT_FALSE(rig.recorder.transcribing());

    transcription = rig.stop();
    EXPECT_EQ(transcription.error().reason, VoiceReason::ModelMissing);
    // After a cancel there is nothing to stop, so even with the model back the stop fails with
    // wrong_state.
    rig.recorder.cancel_recording();
    install_model(rig.speech, "whisper-base-q5_1");
    transcription = rig.stop();
    EXPECT_EQ(transcription.error(), VoiceError::wrong_state("not recording"));
    EXPECT_FALSE(rig.recorder.transcribing());
}

TEST(Dictation, CancelDuringTheTranscriptionEndsItAndRemovesTheClip) {
    DictationRig rig;
    auto const ready = rig.dir / "ready";
    // The fake program writes the ready file and then hangs, so the test knows the transcription
    // is under way.
    install_model(rig.speech, "whisper-base-q5_1", "hang\nready " + ready.string() + "\n");
    rig.record_a_second();
    std::optional<VoiceError> failure;
    // The stop blocks while the program runs, so it gets its own thread; failure is read only
    // after join, which orders the access.
    std::thread stopper([&] {
        auto outcome = rig.stop();
        failure = outcome ? VoiceError::audio("it answered") : outcome.error();
    });
    // The program runs and waits.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(ready); }, test::kPatience));
    EXPECT_TRUE(fs::exists(clip_path(rig.dir.path())));
    EXPECT_TRUE(rig.recorder.transcribing());
    auto const cancelled_at = std::chrono::steady_clock::now();
    // Cancelling also ends a transcription in progress, not only a recording, and makes the
    // blocked stop return Cancelled.
    rig.recorder.cancel_recording();
    stopper.join();
    // Not the fifteen minutes the program would be given.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, test::kPatience);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, VoiceReason::Cancelled);
    // The clip is removed on the cancel path as on success.
    EXPECT_FALSE(fs::exists(clip_path(rig.dir.path())));
    EXPECT_FALSE(rig.recorder.transcribing());
}

TEST(Dictation, SilenceIsRefusedWithoutTheProgram) {
    DictationRig rig;
    auto const log = rig.dir / "args.log";
    install_model(rig.speech, "whisper-base-q5_1", "answer\nlog " + log.string() + "\n");
    ASSERT_TRUE(start_dictation(rig.recorder, rig.settings, plenty).has_value());
    // One second of zeros is judged silent before the program runs: the argument log is never
    // created, and the clip is still removed.
    ASSERT_TRUE(rig.host->push(std::vector<float>(16000, 0.0f)));
    auto transcription = rig.stop();
    ASSERT_FALSE(transcription.has_value());
    EXPECT_EQ(transcription.error().reason, VoiceReason::Silence);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(clip_path(rig.dir.path())));
}

TEST(SpeechDownloadStart, RefusalsOneAtATimeAndTheStopAtExit) {
    test::TempDir dir;
    Recorder recorder(dir / "speech", std::make_shared<test::FakeAudioHost>());
    install_model(dir / "speech", "whisper-tiny-q5_1");
    std::vector<SpeechDownloadEvent> events;
    std::mutex events_mutex;
    // The download calls emit from its own thread, hence the mutex around events.
    auto emit = [&](SpeechDownloadEvent const& event) {
        std::lock_guard lock(events_mutex);
        events.push_back(event);
    };
    // Through a proxy that never answers, the download waits until it is cancelled, so the slot stays taken
    // meanwhile.
    SilentProxy proxy;
    net::HttpAgentOptions through_proxy;
    through_proxy.proxy.proxy = proxy.url();
    auto agent = net::HttpAgent::create(through_proxy);
    ASSERT_TRUE(agent.has_value());
    SpeechDownloadOptions options;
    options.agent = *agent;

    // Unknown ids and already installed models are refused before any download starts.
    auto refused = start_speech_download(recorder, "whisper-huge", emit, options);
    EXPECT_EQ(refused.error(), core::CoreError::not_found("speech model whisper-huge"));
    refused = start_speech_download(recorder, "whisper-tiny-q5_1", emit, options);
    EXPECT_EQ(refused.error(), core::CoreError::invalid_input("whisper-tiny-q5_1 is already installed"));

    // The base download holds the single download slot while it waits on the proxy, so a second
    // model is refused.
    ASSERT_TRUE(start_speech_download(recorder, "whisper-base-q5_1", emit, options).has_value());
    refused = start_speech_download(recorder, "whisper-small-q5_1", emit, options);
    EXPECT_EQ(refused.error(), core::CoreError::invalid_input("a speech model is already downloading"));
    // cancel_recording also cancels a running download, which then reports one event marked done.
    recorder.cancel_recording();
    auto ended = [&] {
        std::lock_guard lock(events_mutex);
        return !events.empty();
    };
    // The event comes from the download thread, so the test polls for it.
    EXPECT_TRUE(test::eventually(ended, test::kPatience));
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].done);
        EXPECT_EQ(events[0].model_id, "whisper-base-q5_1");
    }

    // The exit handling's stop: the running download has ended when it returns, and none starts afterwards.
    ASSERT_TRUE(start_speech_download(recorder, "whisper-small-q5_1", emit, options).has_value());
    // No polling is needed here; the second event is checked right after the call.
    recorder.stop_jobs();
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[1].done);
        EXPECT_EQ(events[1].model_id, "whisper-small-q5_1");
    }
    // Once jobs are stopped, any new start is refused as a runtime error.
    refused = start_speech_download(recorder, "whisper-small-q5_1", emit, options);
    EXPECT_EQ(refused.error(), core::CoreError::runtime("the application is closing"));
    EXPECT_TRUE(recorder.register_speech_download().has_value()); // the refused start left the slot free
}

TEST(LeftoverClips, TheCommandLinesClipsOfEndedProcessesGoToo) {
    test::TempDir dir;
    // This clip is named by the current process id, so it belongs to a live process and must stay.
    auto const live = command_line_clip_path(dir.path(), static_cast<std::uint64_t>(::getpid()));
    // A process id taken to be unused, so its clip counts as left by an ended process and is
    // removed.
    auto const ended = command_line_clip_path(dir.path(), 999'999'999);
    for (auto const& path : {clip_path(dir.path()), live, ended, dir / "voice" / "clip-x.wav"})
        test::write_text_file(path, "RIFF");
    core::LogCapture logs;
    remove_leftover_clip(dir.path());
    EXPECT_FALSE(fs::exists(clip_path(dir.path())));
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(live));
    // clip-x.wav does not match the per-process naming, so removal leaves it alone.
    EXPECT_TRUE(fs::exists(dir / "voice" / "clip-x.wav"));
    EXPECT_TRUE(logs.contains("removed a voice clip left by an earlier run"));
}

} // namespace
} // namespace quelvarn::voice
