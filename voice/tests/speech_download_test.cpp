#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <core/log.h>
#include <test_support/digest.h>
#include <test_support/temp_dir.h>
#include <voice/speech_download.h>

namespace quelvarn::voice {
namespace {

using namespace std::chrono_literals;

using test::sha256_hex;

std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        body[index] = static_cast<char>((index * 2654435761u) >> 13);
    return body;
}

// A response body played from a script: pieces of data, pauses, a read failure, and the end (or a
// silence that lasts until the download gives up).
struct Step {
    Step(std::string piece = {}, std::chrono::milliseconds wait = 0ms, std::optional<std::string> error = {})
        : data(std::move(piece))
        , pause(wait)
        , failure(std::move(error)) {}
    std::string data;
    std::chrono::milliseconds pause;
    std::optional<std::string> failure;
};

using Progress = std::pair<std::uint64_t, std::uint64_t>;

class ScriptedBody final : public DownloadBody {
public:
    ScriptedBody(std::deque<Step> steps, bool ends, std::uint64_t start = 0)
        : m_steps(std::move(steps))
        , m_ends(ends)
        , m_start(start) {}

    std::uint64_t start() const override { return m_start; }

    core::Result<std::size_t> read(std::span<char> buffer) override {
        std::unique_lock lock(m_mutex);
        while (!m_steps.empty()) {
            auto& step = m_steps.front();
            if (step.pause.count() > 0) {
                if (m_wake.wait_for(lock, step.pause, [&] { return m_aborted; }))
                    return core::fail(core::CoreError::io("aborted"));
                step.pause = 0ms;
            }
            if (step.failure)
                return core::fail(core::CoreError::io(*step.failure));
            if (step.data.empty()) {
                m_steps.pop_front();
                continue;
            }
            auto const count = std::min(buffer.size(), step.data.size());
            std::memcpy(buffer.data(), step.data.data(), count);
            step.data.erase(0, count);
            return count;
        }
        if (m_ends)
            return std::size_t{0};
        m_wake.wait(lock, [&] { return m_aborted; });
        return core::fail(core::CoreError::io("aborted"));
    }

    void abort() override {
        std::lock_guard lock(m_mutex);
        m_aborted = true;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Step> m_steps;
    bool m_ends;
    std::uint64_t m_start;
    bool m_aborted = false;
};

struct Download {
    test::TempDir root;
    std::filesystem::path speech = root / "speech";
    std::string body = body_of(3 * kDownloadPieceBytes + 1234);
    SpeechModel entry{"whisper-test",
                      "Test",
                      sha256_hex(body),
                      "https://hub.test/owner/repo/resolve/rev/ggml-test.bin",
                      "MIT",
                      body.size(),
                      1000,
                      true};
    SpeechDownloadOptions options{"https://hub.test", 60s, 250ms};
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    int opened = 0;
    std::vector<std::uint64_t> offsets; // asked for by each request
    bool honour_ranges = false;         // the scripted body then starts at the asked offset

    VoiceResult<std::filesystem::path> run(std::deque<Step> steps, bool ends = true,
                                           std::function<void()> on_open = {}) {
        auto open = [&, steps = std::move(steps), ends](
                        std::string const& url, std::uint64_t offset) -> core::Result<std::unique_ptr<DownloadBody>> {
            ++opened;
            offsets.push_back(offset);
            EXPECT_EQ(url, entry.download_url);
            if (on_open)
                on_open();
            return std::unique_ptr<DownloadBody>(
                std::make_unique<ScriptedBody>(steps, ends, honour_ranges ? offset : 0));
        };
        return download_speech_model_file(
            speech, entry, cancel, [&](std::uint64_t got, std::uint64_t total) { progress.emplace_back(got, total); },
            open, options);
    }
    bool part_exists() const { return std::filesystem::exists(speech / "whisper-test.part"); }
    bool bin_exists() const { return std::filesystem::exists(speech / "whisper-test.bin"); }
};

TEST(SpeechDownload, AVerifiedDownloadIsInstalled) {
    Download d;
    core::LogCapture capture;
    auto installed = d.run({{d.body.substr(0, 1000)}, {d.body.substr(1000)}});
    ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
    EXPECT_EQ(*installed, d.speech / "whisper-test.bin");
    EXPECT_EQ(test::read_text_file(*installed), d.body);
    EXPECT_FALSE(d.part_exists());
    ASSERT_FALSE(d.progress.empty());
    EXPECT_EQ(d.progress.front(), Progress(1000, d.body.size()));
    EXPECT_EQ(d.progress.back(), Progress(d.body.size(), d.body.size()));
    auto line = capture.find("speech model installed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->target, "quelvarn_voice::download");
    EXPECT_EQ(*line->field("model"), "whisper-test");
    EXPECT_EQ(*line->field("bytes"), std::to_string(d.body.size()));
}

TEST(SpeechDownload, TheDigestIsComparedWithoutLetterCase) {
    Download d;
    for (auto& c : d.entry.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::write_text_file(d.speech / "whisper-test.bin", "an older, shorter file");
    auto installed = d.run({{d.body}});
    ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
    EXPECT_EQ(test::read_text_file(*installed), d.body) << "the download replaces the old file";
}

TEST(SpeechDownload, AWrongDigestDeletesTheDownload) {
    Download d;
    auto const expected = std::string(64, 'a');
    d.entry.sha256 = expected;
    auto installed = d.run({{d.body}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              VoiceError::backend("the downloaded whisper-test does not match its published checksum and was deleted "
                                  "(expected " +
                                  expected + ", got " + sha256_hex(d.body) + ")"));
    EXPECT_FALSE(d.part_exists());
    EXPECT_FALSE(d.bin_exists());
}

TEST(SpeechDownload, FailuresWhileReceivingLeaveNoPartFile) {
    struct Case {
        std::string_view what;
        std::deque<Step> steps;
        bool ends;
        std::chrono::seconds stall_limit;
        VoiceError expected;
    };
    Download d;
    auto const size = std::to_string(d.body.size());
    Case const cases[] = {
        {"a stall",
         {{d.body.substr(0, 5000)}},
         false,
         1s,
         VoiceError::unreachable_host("the download of whisper-test stalled (1 s without data)")},
        {"a longer body",
         {{d.body}, {"more"}},
         true,
         60s,
         VoiceError::backend("the download stopped: the server sent more than " + size + " bytes")},
        {"a read failure",
         {{d.body.substr(0, 100)}, {"", 0ms, "connection reset"}},
         true,
         60s,
         VoiceError::unreachable_host("the download stopped: connection reset")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Download run;
        run.options.stall_limit = c.stall_limit;
        auto const started = std::chrono::steady_clock::now();
        auto installed = run.run(c.steps, c.ends);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), c.expected);
        EXPECT_FALSE(run.part_exists());
        EXPECT_FALSE(run.bin_exists());
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.stall_limit + 2s);
    }
}

// A body that ends before the whole file (a server that claims less, a proxy that cuts the transfer) is
// an interrupted download, not a damaged one: the bytes stay, and the next download asks for the rest.
TEST(SpeechDownload, AShortBodyIsKeptAndTheNextDownloadAsksForTheRest) {
    Download d;
    auto cut = d.run({{d.body.substr(0, 5000)}});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), VoiceError::backend("the download ended unexpectedly"));
    ASSERT_TRUE(d.part_exists());
    EXPECT_EQ(test::read_text_file(d.speech / "whisper-test.part"), d.body.substr(0, 5000));
    EXPECT_FALSE(d.bin_exists());

    struct Case {
        std::string_view what;
        bool honoured;
        std::string sent;
    };
    Case const cases[] = {
        {"a server that sends the rest", true, d.body.substr(5000)},
        {"a server that sends the whole file again", false, d.body},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_text_file(d.speech / "whisper-test.part", d.body.substr(0, 5000));
        std::filesystem::remove(d.speech / "whisper-test.bin");
        d.offsets.clear();
        d.progress.clear();
        d.honour_ranges = c.honoured;
        auto installed = d.run({{c.sent}});
        ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
        EXPECT_EQ(d.offsets, std::vector<std::uint64_t>{5000});
        EXPECT_EQ(test::read_text_file(*installed), d.body);
        EXPECT_EQ(d.progress.back(), Progress(d.body.size(), d.body.size()));
        EXPECT_FALSE(d.part_exists());
    }
}

TEST(SpeechDownload, OnlyFromTheHubsHttpsAddress) {
    Download d;
    d.options.hub_base = "http://hub.test";
    d.entry.download_url = "http://hub.test/owner/repo/resolve/rev/ggml-test.bin";
    auto installed = d.run({{d.body}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), VoiceError::backend("refusing to download whisper-test from " + d.entry.download_url));
    EXPECT_EQ(d.opened, 0);

    Download elsewhere;
    elsewhere.entry.download_url = "https://hub.test.evil/owner/repo/ggml-test.bin";
    installed = elsewhere.run({{elsewhere.body}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Backend);
    EXPECT_EQ(elsewhere.opened, 0);
}

TEST(SpeechDownload, CancelEndsTheDownloadWithinAWaitStep) {
    Download d;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        d.cancel->store(true);
    });
    auto const started = std::chrono::steady_clock::now();
    auto installed = d.run({{d.body.substr(0, 100)}}, false);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(voice_error_message(installed.error()), "cancelled");
    EXPECT_LT(took, 300ms + 400ms);
    EXPECT_FALSE(d.part_exists());
}

TEST(SpeechDownload, ACancelWhileTheRequestIsOnItsWayCountsOnceItReturns) {
    Download d;
    auto installed = d.run({{d.body}}, true, [&] { d.cancel->store(true); });
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Cancelled);
    EXPECT_EQ(d.opened, 1);
    EXPECT_FALSE(d.part_exists());

    Download before;
    before.cancel->store(true);
    installed = before.run({{before.body}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Cancelled);
    EXPECT_EQ(before.opened, 0);
}

TEST(SpeechDownload, UnreachableAndUnwritable) {
    Download d;
    auto open = [](std::string const&, std::uint64_t) -> core::Result<std::unique_ptr<DownloadBody>> {
        return core::fail(core::CoreError::io("Could not resolve host: hub.test"));
    };
    auto installed = download_speech_model_file(d.speech, d.entry, d.cancel, {}, open, d.options);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), VoiceError::unreachable_host("cannot reach " + d.entry.download_url +
                                                              ": Could not resolve host: hub.test"));
    EXPECT_EQ(voice_error_to_interface(installed.error()).code, "network");

    Download blocked;
    test::write_text_file(blocked.speech, "a file in the folder's place");
    installed = blocked.run({{blocked.body}});
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Audio);
    EXPECT_TRUE(installed.error().text.starts_with("cannot create " + blocked.speech.string() + ": "));
}

} // namespace
} // namespace quelvarn::voice
