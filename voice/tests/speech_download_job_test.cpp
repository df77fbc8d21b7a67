#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/digest.h>
#include <test_support/fake_audio_host.h>
#include <test_support/temp_dir.h>
#include <voice/speech_download_job.h>

namespace quelvarn::voice {
namespace {

// A body of `size` bytes of 'x', delivered in pieces of `piece` bytes.
class CountedBody final : public DownloadBody {
public:
    CountedBody(std::size_t size, std::size_t piece)
        : m_left(size)
        , m_piece(piece) {}
    core::Result<std::size_t> read(std::span<char> buffer) override {
        auto const count = std::min({m_left, m_piece, buffer.size()});
        std::fill_n(buffer.data(), count, 'x');
        m_left -= count;
        return count;
    }
    void abort() override {}

private:
    std::size_t m_left;
    std::size_t m_piece;
};

struct Job {
    test::TempDir root;
    Recorder recorder{root / "speech", std::make_shared<test::FakeAudioHost>()};
    SpeechModel entry{"whisper-test", "Test", "", "https://hub.test/o/r/resolve/v/ggml-test.bin", "MIT", 1000, 0, true};
    std::vector<SpeechDownloadEvent> events;
    std::vector<bool> slot_free_at_event;

    void run(std::size_t body_size) {
        auto cancel = recorder.register_speech_download();
        ASSERT_TRUE(cancel.has_value());
        auto open = [body_size](std::string const&, std::uint64_t) -> core::Result<std::unique_ptr<DownloadBody>> {
            return std::unique_ptr<DownloadBody>(std::make_unique<CountedBody>(body_size, 7));
        };
        run_speech_download(recorder, entry, *cancel, open,
                            [&](SpeechDownloadEvent const& event) {
                                events.push_back(event);
                                auto probe = recorder.register_speech_download();
                                slot_free_at_event.push_back(probe.has_value());
                                if (probe)
                                    recorder.finish_speech_download();
                            },
                            {"https://hub.test", std::chrono::seconds(60), std::chrono::milliseconds(250)});
    }
};

TEST(SpeechDownloadJob, OneEventPerPercentAndTheSlotEmptiedBeforeTheLast) {
    Job job;
    job.entry.sha256 = std::string(64, '0'); // the end is a checksum failure, so the last event is one
    job.run(1000);
    ASSERT_FALSE(job.events.empty());
    auto const& last = job.events.back();
    EXPECT_TRUE(last.done);
    ASSERT_TRUE(last.error.has_value());
    EXPECT_TRUE(last.error->starts_with("the downloaded whisper-test does not match its published checksum"));
    EXPECT_EQ(last.received_bytes, 0u);
    EXPECT_EQ(last.total_bytes, 1000u);
    EXPECT_EQ(last.percent, 0);
    EXPECT_TRUE(job.slot_free_at_event.back()) << "the slot is empty before the final event";
    EXPECT_FALSE(job.slot_free_at_event.front()) << "and taken while the download runs";
    // Pieces of 7 bytes out of 1000: every whole percent once, from 0 to 100, then the final event.
    std::vector<int> percents;
    for (std::size_t index = 0; index + 1 < job.events.size(); ++index)
        percents.push_back(job.events[index].percent);
    ASSERT_EQ(percents.size(), 101u);
    for (int percent = 0; percent <= 100; ++percent)
        EXPECT_EQ(percents[static_cast<std::size_t>(percent)], percent);
}

TEST(SpeechDownloadJob, ASuccessEndsWithAFullEvent) {
    Job job;
    job.entry.sha256 = test::sha256_hex(std::string(1000, 'x'));
    core::LogCapture capture;
    job.run(1000);
    ASSERT_FALSE(job.events.empty());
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
    job.entry.download_url = "http://elsewhere.test/ggml-test.bin";
    core::LogCapture capture;
    job.run(1000);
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
