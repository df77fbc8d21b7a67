/*
 * Runs run_speech_download against a local HTTPS hub and records each event it reports, along with
 * whether the recorder's download slot could be taken at that moment. Job starts the hub, an agent
 * that accepts the hub's certificate, and a recorder rooted in a temporary folder. run serves a
 * body, registers the slot and then starts the job. The tests check that progress events rise by
 * whole percents, that the slot is free again before the final event, and how a success and a
 * refusal become event JSON and log lines.
 */
#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/digest.h>
#include <test_support/fake_audio_host.h>
#include <test_support/https_stand_in.h>
#include <test_support/stand_in_agent.h>
#include <test_support/temp_dir.h>
#include <voice/speech_download_job.h>

namespace quelvarn::voice {
namespace {

using test::StandInFault;

constexpr std::string_view kPath = "/o/r/resolve/v/ggml-test.bin";

// A job over a local hub that serves `body` for the entry.
struct Job {
    // The agent and the entry's URL are both built from this hub, so the hub has to start first.
    Job() {
        auto started = test::HttpsStandIn::start();
        EXPECT_TRUE(started.has_value());
        hub = std::move(*started);
        auto agent = test::agent_trusting(*hub);
        EXPECT_TRUE(agent.has_value());
        options.agent = std::move(*agent);
        options.hub_base = hub->base_url();
        entry.download_url = hub->url(kPath);
    }

    std::unique_ptr<test::HttpsStandIn> hub;
    test::TempDir root;
    Recorder recorder{root / "speech", std::make_shared<test::FakeAudioHost>()};
    // The sixth value, 1000, is the total every event reports, even in the refusal where nothing
    // arrives. The empty third value is the digest, which each test sets as it needs.
    SpeechModel entry{"whisper-test", "Test", "", "", "MIT", 1000, 0, true};
    SpeechDownloadOptions options;
    std::vector<SpeechDownloadEvent> events;
    // Runs parallel to events: entry i tells whether a fresh registration succeeded while event i
    // was being handled.
    std::vector<bool> slot_free_at_event;

    void run(std::string const& body) {
        hub->serve(std::string(kPath), body);
        // The job runs with its slot already taken, so run registers first and hands over the
        // cancel flag that registration returns.
        auto cancel = recorder.register_speech_download();
        ASSERT_TRUE(cancel.has_value());
        run_speech_download(
            recorder, entry, *cancel,
            [&](SpeechDownloadEvent const& event) {
                events.push_back(event);
                // A failed registration inside the callback means the job still holds the slot
                // when that event is sent.
                auto probe = recorder.register_speech_download();
                slot_free_at_event.push_back(probe.has_value());
                // A probe that succeeded took the slot, so it is given back at once to leave the
                // recorder as the job left it.
                if (probe)
                    recorder.finish_speech_download();
            },
            options);
    }
};

TEST(SpeechDownloadJob, OneEventPerPercentAndTheSlotEmptiedBeforeTheLast) {
    Job job;
    job.entry.sha256 = std::string(64, '0'); // the end is a checksum failure, so the last event is one
    // 1000 bytes in pieces of 100, so that the percent moves several times.
    job.hub->set_fault(std::string(kPath), StandInFault::of(StandInFault::Kind::Throttle, 1000));
    job.run(std::string(1000, 'x'));
    ASSERT_FALSE(job.events.empty());
    auto const& last = job.events.back();
    EXPECT_TRUE(last.done);
    ASSERT_TRUE(last.error.has_value());
    EXPECT_TRUE(last.error->starts_with("the downloaded whisper-test does not match its published checksum"));
    // The failure event shows 0 bytes and 0 percent even though all 1000 bytes arrived, so the
    // final failure does not carry the progress forward.
    EXPECT_EQ(last.received_bytes, 0u);
    EXPECT_EQ(last.total_bytes, 1000u);
    EXPECT_EQ(last.percent, 0);
    EXPECT_TRUE(job.slot_free_at_event.back()) << "the slot is empty before the final event";
    EXPECT_FALSE(job.slot_free_at_event.front()) << "and taken while the download runs";
    // Each event before the final one names a new whole percent, up to 100.
    std::vector<int> percents;
    // The bound index + 1 < size leaves out the final event, which carries the failure rather than
    // progress.
    for (std::size_t index = 0; index + 1 < job.events.size(); ++index)
        percents.push_back(job.events[index].percent);
    ASSERT_GE(percents.size(), 2u);
    for (std::size_t index = 1; index < percents.size(); ++index)
        EXPECT_GT(percents[index], percents[index - 1]);
    EXPECT_EQ(percents.back(), 100);
}

TEST(SpeechDownloadJob, ASuccessEndsWithAFullEvent) {
    Job job;
    job.entry.sha256 = test::sha256_hex(std::string(1000, 'x'));
    core::LogCapture capture;
    job.run(std::string(1000, 'x'));
    ASSERT_FALSE(job.events.empty());
    // The fields in order are model id, received bytes, total bytes, percent, done, error text and
    // error code.
    EXPECT_EQ(job.events.back(),
              (SpeechDownloadEvent{"whisper-test", 1000, 1000, 100, true, std::nullopt, std::nullopt}));
    EXPECT_FALSE(capture.contains("the speech model download failed"));
    EXPECT_EQ(
        speech_download_event_json(job.events.back()).dump(),
        R"({"modelId":"whisper-test","receivedBytes":1000,"totalBytes":1000,"percent":100,"done":true,"error":null,)"
        R"("errorCode":null})");
}

TEST(SpeechDownloadJob, AFailureIsLoggedAndCarriesItsText) {
    Job job;
    // A plain-HTTP address on another host is refused before any request is made, so only the
    // final event comes out.
    job.entry.download_url = "http://elsewhere.test/ggml-test.bin";
    core::LogCapture capture;
    job.run(std::string(1000, 'x'));
    ASSERT_EQ(job.events.size(), 1u);
    EXPECT_EQ(speech_download_event_json(job.events.back()).dump(),
              R"({"modelId":"whisper-test","receivedBytes":0,"totalBytes":1000,"percent":0,"done":true,)"
              R"("error":"refusing to download whisper-test from http://elsewhere.test/ggml-test.bin",)"
              R"("errorCode":"voice.backend"})");
    auto line = capture.find("the speech model download failed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->target, "quelvarn_desktop::voice");
    EXPECT_EQ(*line->field("model"), "whisper-test");
}

} // namespace
} // namespace quelvarn::voice
