// Speech-model downloads over the program's real HTTP client, from a local HTTPS hub.

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/json.h>
#include <core/log.h>
#include <models/checksum.h>
#include <test_support/digest.h>
#include <test_support/eventually.h>
#include <test_support/https_stand_in.h>
#include <test_support/stand_in_agent.h>
#include <test_support/temp_dir.h>
#include <voice/speech_download.h>
#include <voice/voice_error.h>

namespace quelvarn::voice {
namespace {

using namespace std::chrono_literals;

using test::sha256_hex;
using test::StandInFault;
using Fault = StandInFault::Kind;
using Progress = std::pair<std::uint64_t, std::uint64_t>;

// Every test serves the model under this path and asks for it there, and the hub's faults are
// keyed by it too.
constexpr std::string_view kModelPath = "/owner/repo/resolve/rev/ggml-test.bin";

// Fills the body with a fixed pattern that changes with the index, so bytes taken from the wrong
// offset give a different file and a different digest.
std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t index = 0; index < size; ++index)
        body[index] = static_cast<char>((index * 2654435761u) >> 13);
    return body;
}

class SpeechDownload : public ::testing::Test {
protected:
    // Each test starts with the hub serving the full 600000-byte body and the entry pointing at
    // it. Tests that need another body or a fault change this after SetUp.
    void SetUp() override {
        auto started = test::HttpsStandIn::start();
        ASSERT_TRUE(started.has_value()) << started.error().text;
        hub = std::move(*started);
        auto agent = test::agent_trusting(*hub);
        ASSERT_TRUE(agent.has_value()) << agent.error().text;
        options.agent = std::move(*agent);
        options.hub_base = hub->base_url();
        hub->serve(std::string(kModelPath), body);
        entry.download_url = hub->url(kModelPath);
    }

    // Each progress report is a pair of bytes received so far and total bytes, appended in the
    // order the download calls back.
    VoiceResult<std::filesystem::path> run() {
        return download_speech_model_file(
            speech, entry, cancel, [&](std::uint64_t got, std::uint64_t total) { progress.emplace_back(got, total); },
            options);
    }
    // Returns the Range header of every request the hub has seen, oldest first, with nullopt for a
    // request that had none.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> seen;
        for (auto const& request : hub->requests())
            seen.push_back(request.range);
        return seen;
    }
    // The download writes to <id>.part and only a verified file ends up as <id>.bin, so these two
    // checks show which stage the folder is in.
    bool part_exists() const { return std::filesystem::exists(speech / "whisper-test.part"); }
    bool bin_exists() const { return std::filesystem::exists(speech / "whisper-test.bin"); }

    std::unique_ptr<test::HttpsStandIn> hub;
    test::TempDir root;
    std::filesystem::path speech = root / "speech";
    std::string body = body_of(600'000);
    // The digest is that of the served body and the download size is its length, so a plain run
    // verifies. The runtime size plays no part in downloading.
    SpeechModel entry{"whisper-test", "Test", sha256_hex(body), "", "MIT", body.size(), 1000, true};
    // SetUp replaces the first two values with the hub's address and agent. The failure test
    // changes the stall limit, the third value, for each case.
    SpeechDownloadOptions options{std::nullopt, nullptr, 60s, 250ms};
    // The download reads this flag while it runs. The cancel test raises it from another thread.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<Progress> progress;
};

TEST_F(SpeechDownload, AVerifiedDownloadIsInstalled) {
    core::LogCapture capture;
    auto installed = run();
    ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
    EXPECT_EQ(*installed, speech / "whisper-test.bin");
    EXPECT_EQ(test::read_text_file(*installed), body);
    EXPECT_FALSE(part_exists());
    ASSERT_FALSE(progress.empty());
    // Each callback reports more bytes than the one before, so no report repeats.
    for (std::size_t index = 1; index < progress.size(); ++index)
        EXPECT_GT(progress[index].first, progress[index - 1].first);
    // The last report is (600000, 600000): everything received out of everything expected.
    EXPECT_EQ(progress.back(), Progress(body.size(), body.size()));
    auto line = capture.find("speech model installed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->target, "quelvarn_voice::download");
    EXPECT_EQ(*line->field("model"), "whisper-test");
    EXPECT_EQ(*line->field("bytes"), std::to_string(body.size()));
}

TEST_F(SpeechDownload, TheDigestIsComparedWithoutLetterCase) {
    // Upper-casing the hex digest must still let a good download verify.
    for (auto& c : entry.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A file already at the final name with other content does not stop the download; it is
    // overwritten.
    test::write_text_file(speech / "whisper-test.bin", "an older, shorter file");
    auto installed = run();
    ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
    EXPECT_EQ(test::read_text_file(*installed), body) << "the download replaces the old file";
}

TEST_F(SpeechDownload, AWrongDigestDeletesTheDownload) {
    auto const expected = std::string(64, 'a');
    entry.sha256 = expected;
    auto installed = run();
    ASSERT_FALSE(installed.has_value());
    // The error text names the published digest first and the computed one second, and it carries
    // the checksum-mismatch fields.
    EXPECT_EQ(installed.error(),
              VoiceError::backend("the downloaded whisper-test does not match its published checksum and was deleted "
                                  "(expected " +
                                  expected + ", got " + sha256_hex(body) + ")")
                  .with_fields(models::checksum_mismatch_fields()));
    // A mismatched download is removed at both stages, so a retry cannot resume from bad bytes.
    EXPECT_FALSE(part_exists());
    EXPECT_FALSE(bin_exists());
}

TEST_F(SpeechDownload, FailuresWhileReceivingLeaveNoPartFile) {
    struct Case {
        std::string_view what;
        StandInFault fault;
        std::string served;
        std::chrono::seconds stall_limit;
        std::string expected; // the start of the backend failure's text
        std::string code;     // its interface code: a lost or silent host is a network failure
        std::string reason;   // why, for the page to word; empty for none
    };
    // The body length as text, 600000, used in the "sent more than" message.
    auto const size = std::to_string(body.size());
    // The stall limit also covers the wait for the answer's head over a fresh TLS connection: it must stay
    // well above what a loaded machine running the sanitizers takes for that.
    Case const cases[] = {
        {"a stall", StandInFault::of(Fault::SilentAfter, 5000), body, 5s,
         "the download of whisper-test stalled (5 s without data)", "network", "stalled"},
        {"a longer body",
         {},
         body + "more",
         60s,
         "the download stopped: the server sent more than " + size + " bytes",
         "voice.backend",
         ""},
        {"a broken connection", StandInFault::of(Fault::CloseAfter, 100'000), body, 60s,
         "the download stopped: ", "network", "interrupted"},
    };
    // The three cases go wrong partway. The hub falls silent after 5000 bytes and the 5 s limit
    // ends the wait; or it serves 600004 bytes where 600000 were published; or it closes the
    // connection after 100000 bytes. None of them leaves a part file.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        hub->serve(std::string(kModelPath), c.served);
        hub->set_fault(std::string(kModelPath), c.fault);
        options.stall_limit = c.stall_limit;
        auto installed = run();
        // Clearing faults and releasing any request the hub still holds makes each case start
        // against a plain hub.
        hub->clear_faults();
        hub->release();
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().reason, VoiceReason::Backend);
        EXPECT_TRUE(installed.error().text.starts_with(c.expected)) << installed.error().text;
        auto const failure = voice_error_to_interface(installed.error());
        EXPECT_EQ(failure.code, c.code);
        auto const fields = core::error_fields_json(failure.fields);
        // value("reason", "") yields "" when the fields have no reason at all, which is what the
        // longer-body case expects.
        EXPECT_EQ(fields.value("reason", ""), c.reason) << fields.dump();
        EXPECT_FALSE(part_exists());
        EXPECT_FALSE(bin_exists());
    }
}

// A body that ends before the whole file (a server that claims less, a proxy that cuts the transfer) is
// an interrupted download, not a damaged one: the bytes stay, and the next download asks for the rest.
TEST_F(SpeechDownload, AShortBodyIsKeptAndTheNextDownloadAsksForTheRest) {
    // Only 5000 bytes are served while the entry still publishes 600000, so the transfer ends
    // early without any fault.
    hub->serve(std::string(kModelPath), body.substr(0, 5000));
    auto cut = run();
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), VoiceError::backend("the download ended unexpectedly"));
    // The 5000 bytes received stay in the part file for a later resume, and nothing is installed.
    ASSERT_TRUE(part_exists());
    EXPECT_EQ(test::read_text_file(speech / "whisper-test.part"), body.substr(0, 5000));
    EXPECT_FALSE(bin_exists());

    hub->serve(std::string(kModelPath), body);
    struct Case {
        std::string_view what;
        StandInFault fault;
    };
    // Whatever the server does with the range request, the result must be the full verified body.
    // It may send just the rest, send the whole file again, or answer from another offset.
    Case const cases[] = {
        {"a server that sends the rest", {}},
        {"a server that sends the whole file again", StandInFault::of(Fault::IgnoreRange)},
        {"a server that sends another part", StandInFault::of(Fault::WrongStart, 1000, 1)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same state: a 5000-byte part file and no installed file.
        test::write_text_file(speech / "whisper-test.part", body.substr(0, 5000));
        std::filesystem::remove(speech / "whisper-test.bin");
        hub->set_fault(std::string(kModelPath), c.fault);
        // Counting requests first makes ranges().at(asked) the first request of this case's run.
        auto const asked = hub->requests().size();
        progress.clear();
        auto installed = run();
        hub->clear_faults();
        ASSERT_TRUE(installed.has_value()) << voice_error_message(installed.error());
        // The resume asks for everything from the part file's length, 5000, onward.
        EXPECT_EQ(ranges().at(asked), "bytes=5000-");
        EXPECT_EQ(test::read_text_file(*installed), body);
        // Progress ends at (600000, 600000), so the 5000 bytes kept from the earlier attempt count
        // toward it.
        EXPECT_EQ(progress.back(), Progress(body.size(), body.size()));
        EXPECT_FALSE(part_exists());
    }
}

TEST_F(SpeechDownload, OnlyFromTheHubsHttpsAddress) {
    // A plain-HTTP hub address is refused even when the URL lies under it.
    options.hub_base = "http://hub.test";
    entry.download_url = "http://hub.test/owner/repo/resolve/rev/ggml-test.bin";
    auto installed = run();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), VoiceError::backend("refusing to download whisper-test from " + entry.download_url));

    options.hub_base = hub->base_url();
    // Appending a suffix to the base gives a URL whose text begins with the hub's address but
    // names another host. It is refused, and no request reaches the hub.
    entry.download_url = hub->base_url() + ".evil.test/owner/repo/ggml-test.bin";
    installed = run();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Backend);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(SpeechDownload, CancelEndsTheDownloadWithinAWaitStep) {
    struct Case {
        std::string_view what;
        StandInFault fault;
    };
    // Both faults leave the download waiting: the first holds the request before the answer's
    // head, the second goes silent after 100 bytes. Only the cancel flag can end either wait.
    Case const cases[] = {
        {"while the request is on its way", StandInFault::of(Fault::SilentBeforeHead)},
        {"while the body comes", StandInFault::of(Fault::SilentAfter, 100)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        hub->set_fault(std::string(kModelPath), c.fault);
        // The previous case left the flag raised.
        cancel->store(false);
        // Raised while the hub holds the request, not before the download began.
        std::jthread canceller([&] {
            // The thread waits until the hub holds exactly one request, then raises the flag. The
            // jthread joins when the loop body ends, so no canceller outlives its case.
            test::eventually([&] { return hub->held() == 1; }, test::kPatience);
            cancel->store(true);
        });
        auto installed = run();
        // The hub still holds the request after the download gives up. Releasing it and waiting
        // for held() to reach 0 keeps it out of the next case.
        hub->release();
        ASSERT_TRUE(test::eventually([&] { return hub->held() == 0; }, test::kPatience));
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error().reason, VoiceReason::Cancelled);
        EXPECT_FALSE(part_exists());
    }

    hub->clear_faults();
    auto const asked = hub->requests().size();
    // With faults cleared and the flag already raised, the run must end without any new request.
    cancel->store(true);
    auto installed = run();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Cancelled);
    EXPECT_EQ(hub->requests().size(), asked) << "a download cancelled before it began asks for nothing";
}

TEST_F(SpeechDownload, UnreachableAndUnwritable) {
    // A 404 answer becomes an unreachable-host error whose fields carry the reason, the host and
    // the status.
    hub->set_fault(std::string(kModelPath), StandInFault::answer(404));
    auto installed = run();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(
        installed.error(),
        VoiceError::unreachable_host(fmt::format("cannot reach {}: http status: 404", entry.download_url))
            .with_fields({{"reason", std::string("status")}, {"host", std::string("127.0.0.1")}, {"status", 404}}));

    hub->clear_faults();
    // Removing the folder and putting a file at its path makes creating the folder fail. That
    // failure has the Audio reason, and its text begins with the path.
    std::filesystem::remove_all(speech);
    test::write_text_file(speech, "a file in the folder's place");
    installed = run();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().reason, VoiceReason::Audio);
    EXPECT_TRUE(installed.error().text.starts_with("cannot create " + speech.string() + ": "));
}

} // namespace
} // namespace quelvarn::voice
