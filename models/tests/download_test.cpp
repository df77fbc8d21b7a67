// The download loop against the local HTTPS stand-in: installs, resumes, stalls, faults of the server and
// the rulings on them.

#include <models/download.h>

#include <future>
#include <random>

#include <gtest/gtest.h>

#include <core/fd.h>
#include <core/log.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <test_support/eventually.h>
#include <test_support/fixture_text.h>
#include <test_support/https_stand_in.h>
#include <test_support/stand_in_agent.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::HttpsStandIn;
using test::StandInFault;
using test::TempDir;
using Fault = StandInFault::Kind;

namespace {

constexpr std::string_view kPath = "/org/repo/resolve/main/model.gguf";
// 5,242,880 + 123 = 5,243,003 bytes, so the body does not end on a mebibyte boundary. After a
// resume from 1,048,576 bytes, 4,194,427 bytes remain to fetch.
constexpr std::uint64_t kBodyBytes = 5 * 1024 * 1024 + 123;

using quelvarn::test::random_bytes;

// Holds what one call to download_model_file gave back, plus every state its callback reported, in
// order.
struct Outcome {
    core::Result<fs::path> result;
    std::vector<DownloadState> states;

    // Only runs of "downloading" are collapsed, so progress reports count once. Other repeats
    // stay: queued, downloading, downloading, verifying gives queued, downloading, verifying,
    // while three queued states stay three.
    std::vector<std::string_view> names() const {
        std::vector<std::string_view> names;
        for (auto const& state : states)
            if (names.empty() || names.back() != download_state_name(state) || names.back() != "downloading")
                names.push_back(download_state_name(state));
        return names;
    }
    // Empty on success. Otherwise it is the interface code the error maps to, such as "network".
    std::string code() const { return result ? "" : core::interface_error_code(result.error()); }
    std::string text() const { return result ? "" : result.error().text; }
    // The facts the page words the cause with, as the failure record sends them.
    std::string fields() const { return result ? "" : core::error_fields_json(result.error().fields).dump(); }
};

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = HttpsStandIn::start();
        ASSERT_TRUE(is_ok(started));
        stand_in = std::move(*started);
        auto made = test::agent_trusting(*stand_in);
        ASSERT_TRUE(is_ok(made));
        agent = std::move(*made);
        body = random_bytes(kBodyBytes, 7);
        test::write_text_file(dir / "fixture", body);
        digest = sha256_file(dir / "fixture").value();
        stand_in->serve(std::string(kPath), body);
    }

    // Without a digest the descriptor leaves sha256 unset, which is what makes an install
    // unverified. file_size_bytes keeps its default unless a test sets it.
    ModelDescriptor descriptor(bool with_digest = true) const {
        ModelDescriptor made;
        made.id = "stand-in-model";
        made.name = "Stand-in model";
        made.source = ModelSource::Link;
        made.download_url = stand_in->url(kPath);
        if (with_digest)
            made.sha256 = digest;
        return made;
    }

    fs::path folder() const { return dir / "models"; }
    // The installed file, the partial download and its marker all live side by side in the models
    // folder, named after the descriptor id.
    fs::path weights() const { return folder() / "stand-in-model.gguf"; }
    fs::path partial() const { return folder() / "stand-in-model.gguf.part"; }
    fs::path marker() const { return folder() / "stand-in-model.gguf.part.meta"; }

    // A partial download of the first `bytes` bytes whose marker matches `made`.
    void leave_partial(ModelDescriptor const& made, std::size_t bytes) const {
        test::write_text_file(partial(), body.substr(0, bytes));
        // The marker names the descriptor's url, the full body size and the descriptor's digest,
        // so a later run with the same descriptor treats the partial file as its own.
        test::write_text_file(marker(), partial_marker_text({*made.download_url, kBodyBytes, made.sha256, 1}));
    }

    // Without a cancel flag, the download watches a local flag that is never raised. The result
    // starts as a "not run" failure and is replaced by what download_model_file returns.
    Outcome run(ModelDescriptor const& made, DownloadOptions options = {}, std::atomic<bool> const* cancel = nullptr) {
        std::atomic<bool> never{false};
        Outcome outcome{core::fail(core::CoreError::runtime("not run")), {}};
        outcome.result = download_model_file(agent, made, folder(), cancel ? *cancel : never, options,
                                             [&](DownloadState const& state) { outcome.states.push_back(state); });
        return outcome;
    }

    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> seen;
        for (auto const& request : stand_in->requests())
            seen.push_back(request.range);
        return seen;
    }

    // The sidecar holds the digest of the bytes received, which equals the fixture digest even
    // when the install is unverified.
    void expect_installed(bool verified) const {
        EXPECT_EQ(test::read_text_file(weights()), body);
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(marker()));
        auto installed = read_installed_model(folder(), "stand-in-model");
        ASSERT_TRUE(is_ok(installed));
        EXPECT_EQ(installed->verified, verified);
        EXPECT_FALSE(installed->damaged);
        auto sidecar = sidecar_from_text(test::read_text_file(sidecar_path(weights())));
        ASSERT_TRUE(is_ok(sidecar));
        EXPECT_EQ(sidecar->sha256, digest);
        // The size of the file received, whatever size the descriptor listed.
        EXPECT_EQ(sidecar->descriptor.file_size_bytes, kBodyBytes);
    }

    TempDir dir;
    std::unique_ptr<HttpsStandIn> stand_in;
    std::shared_ptr<net::HttpAgent const> agent;
    std::string body;
    std::string digest;
};

using Names = std::vector<std::string_view>;

DownloadOptions with_stall_timeout(std::chrono::milliseconds timeout) {
    DownloadOptions options;
    options.stall_timeout = timeout;
    return options;
}

DownloadOptions with_free_disk(std::optional<std::uint64_t> free) {
    DownloadOptions options;
    options.free_disk_bytes = free;
    return options;
}

DownloadOptions restarting() {
    DownloadOptions options;
    options.restart = true;
    return options;
}

} // namespace

// One fresh run with a digest makes a single request without a Range header. The first Downloading
// state arrives only after at least kDownloadProgressStep bytes, and it carries the body size and
// a non-zero rate. The success log records the full size and resumed_from 0.
TEST_F(DownloadTest, InstallsAVerifiedFileAndReportsEachState) {
    core::LogCapture logs;
    auto outcome = run(descriptor());
    ASSERT_TRUE(is_ok(outcome.result));
    EXPECT_EQ(*outcome.result, weights());
    EXPECT_EQ(outcome.names(), (Names{"queued", "downloading", "verifying", "done"}));
    // names() shows queued once and then downloading, so states[0] is the queued state and
    // states[1] is the first Downloading one.
    auto const& first = std::get<download_state::Downloading>(outcome.states[1]);
    EXPECT_GE(first.received_bytes, kDownloadProgressStep);
    EXPECT_EQ(first.total_bytes, kBodyBytes);
    EXPECT_GT(first.bytes_per_second, 0u);
    expect_installed(true);
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
    auto line = logs.find("model downloaded and verified");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line->field("bytes"), std::to_string(kBodyBytes));
    EXPECT_EQ(*line->field("resumed_from"), "0");
}

// The record is written before the file takes the model's name: a record that cannot be written
// leaves no model, only the verified partial file, and the next run installs the model whole.
TEST_F(DownloadTest, NoModelFileArrivesWithoutItsRecord) {
    // A directory at the sidecar's path makes writing the record fail after the body has already
    // been verified.
    fs::create_directories(sidecar_path(weights()));
    auto refused = run(descriptor());
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_TRUE(refused.text().starts_with("cannot write model metadata: ")) << refused.text();
    // The states stop at verifying: this refusal reports neither done nor failed.
    EXPECT_EQ(refused.names(), (Names{"queued", "downloading", "verifying"}));
    EXPECT_FALSE(fs::exists(weights()));
    EXPECT_EQ(fs::file_size(partial()), kBodyBytes);
    EXPECT_TRUE(list_installed(folder()).value().empty());

    fs::remove(sidecar_path(weights()));
    auto again = run(descriptor());
    ASSERT_TRUE(is_ok(again.result));
    expect_installed(true);
}

TEST_F(DownloadTest, ResumesAMatchingPartialWithARange) {
    // With 1 MiB kept, the only request asks for the rest from byte 1,048,576.
    leave_partial(descriptor(), 1'048'576);
    auto outcome = run(descriptor());
    ASSERT_TRUE(is_ok(outcome.result));
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1048576-"}));
    expect_installed(true);
}

TEST_F(DownloadTest, AResumeAnsweredWithTheWholeFileStartsAgain) {
    core::LogCapture logs;
    leave_partial(descriptor(), 1'048'576);
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::IgnoreRange));
    auto outcome = run(descriptor());
    ASSERT_TRUE(is_ok(outcome.result));
    EXPECT_TRUE(logs.contains("the server does not support resuming; starting the download again"));
    expect_installed(true);
}

TEST_F(DownloadTest, ACutBodyKeepsBothFilesAndTheNextCallResumes) {
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::CloseAfter, 3'000'000, 1));
    auto cut = run(descriptor());
    ASSERT_FALSE(cut.result.has_value());
    EXPECT_TRUE(cut.text().starts_with("download of stand-in-model failed: ")) << cut.text();
    ASSERT_TRUE(fs::exists(partial()));
    ASSERT_TRUE(fs::exists(marker()));
    auto kept = fs::file_size(partial());
    EXPECT_GT(kept, 0u);

    auto resumed = run(descriptor());
    ASSERT_TRUE(is_ok(resumed.result));
    // The resume asks from exactly the size of the partial file the cut left behind.
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
    expect_installed(true);
}

TEST_F(DownloadTest, StallsAreRetriedTwiceFromThePartialThenFailAsNetwork) {
    core::LogCapture logs;
    // Each answer stops after 65,536 bytes and then stays open. The first fetch, resumed at
    // 65,536, and the second retry, resumed at 131,072, make three requests; the third stall ends
    // the download.
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::SilentAfter, 65'536));
    // The limit also covers the wait for each answer's head, a fresh TLS connection each time: it must
    // stay well above what a loaded machine running the sanitizers takes for that.
    auto outcome = run(descriptor(), with_stall_timeout(std::chrono::seconds(5)));
    stand_in->release();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.text(), "download of stand-in-model: the connection stalled (5 s without data)");
    EXPECT_EQ(outcome.code(), "network");
    EXPECT_EQ(outcome.fields(), R"({"reason":"stalled","host":"127.0.0.1","seconds":5})");
    // Each attempt reports queued again. These repeats survive names() because only downloading is
    // collapsed.
    EXPECT_EQ(outcome.names(), (Names{"queued", "queued", "queued"}));
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=65536-", "bytes=131072-"}));
    std::vector<std::string> attempts;
    for (auto const& record : logs.records())
        if (record.message == "download stalled; resuming")
            attempts.push_back(*record.field("attempt"));
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(DownloadTest, AMismatchRemovesBothFiles) {
    std::string damaged = body;
    // Every byte is inverted. The digest of that copy is the "got" value in the message, so the
    // OtherBytes fault must serve the inverted body.
    for (auto& c : damaged)
        c = static_cast<char>(~c);
    test::write_text_file(dir / "damaged", damaged);
    auto const damaged_digest = sha256_file(dir / "damaged").value();
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::OtherBytes));
    auto outcome = run(descriptor());
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.text(), "stand-in-model failed its integrity check: expected " + digest + ", got " +
                                  damaged_digest + ". The file was deleted.");
    EXPECT_EQ(outcome.result.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(outcome.names(), (Names{"queued", "downloading", "verifying", "failed"}));
    // The failed state carries the interface code, a short message and the same fields as the
    // checksum_mismatch_fields helper.
    EXPECT_EQ(std::get<download_state::Failed>(outcome.states.back()),
              (download_state::Failed{"invalid_input", "checksum mismatch", 0, checksum_mismatch_fields()}));
    EXPECT_EQ(outcome.fields(), R"({"reason":"checksum_mismatch"})");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(weights()));
}

// Each case leaves a partial file whose marker must not count as a resume. Every case has to make
// exactly one request with no Range and install verified. The cases are: another url, another
// digest, no digest, the same digest in capitals (so the comparison is exact), a marker total
// already reached, and an empty partial.
TEST_F(DownloadTest, PartialsThatDoNotBelongToThisDownloadAreFetchedFromTheStart) {
    auto made = descriptor();
    struct Case {
        std::string_view name;
        PartialMarker marker;
        std::size_t partial_bytes;
    };
    auto upper_digest = digest;
    for (auto& c : upper_digest)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Case const cases[] = {
        {"another address", {stand_in->url("/elsewhere.gguf"), kBodyBytes, digest, 1}, 1000},
        {"another digest", {*made.download_url, kBodyBytes, std::string(64, 'b'), 1}, 1000},
        {"no digest recorded", {*made.download_url, kBodyBytes, std::nullopt, 1}, 1000},
        {"the digest in capitals", {*made.download_url, kBodyBytes, upper_digest, 1}, 1000},
        {"already at its total", {*made.download_url, 1000, digest, 1}, 1000},
        {"an empty partial file", {*made.download_url, kBodyBytes, digest, 1}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared per case so the install from the previous case cannot satisfy this
        // one.
        fs::remove_all(folder());
        test::write_text_file(partial(), body.substr(0, c.partial_bytes));
        test::write_text_file(marker(), partial_marker_text(c.marker));
        auto before = stand_in->requests().size();
        auto outcome = run(made);
        ASSERT_TRUE(is_ok(outcome.result));
        ASSERT_EQ(stand_in->requests().size(), before + 1);
        EXPECT_EQ(stand_in->requests().back().range, std::nullopt);
        expect_installed(true);
    }
    fs::remove_all(folder());
    leave_partial(made, 1000);
    // The restart option discards even a matching partial file.
    ASSERT_TRUE(is_ok(run(made, restarting()).result));
    EXPECT_EQ(stand_in->requests().back().range, std::nullopt);
}

// The total is taken from Content-Range when the answer has one, so the descriptor's 42 is
// ignored. Without Content-Range, the descriptor's 42,000,000 is used. A "*" total with no
// descriptor size leaves the total unknown.
TEST_F(DownloadTest, TheTotalComesFromTheAnswerElseFromTheDescriptor) {
    struct Case {
        std::string_view name;
        Fault fault;
        std::optional<std::uint64_t> descriptor_size;
        std::optional<std::uint64_t> want;
    };
    Case const cases[] = {
        {"content-range", Fault::None, 42, kBodyBytes},
        {"no content-range", Fault::NoContentRange, 42'000'000, 42'000'000},
        {"total *", Fault::StarTotal, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        auto made = descriptor();
        made.file_size_bytes = c.descriptor_size;
        leave_partial(made, 1000);
        stand_in->set_fault(std::string(kPath), StandInFault::of(c.fault));
        auto outcome = run(made);
        ASSERT_TRUE(is_ok(outcome.result));
        // This guards the std::get below: states[1] must be a Downloading state.
        ASSERT_EQ(outcome.names()[1], "downloading");
        EXPECT_EQ(std::get<download_state::Downloading>(outcome.states[1]).total_bytes, c.want);
        expect_installed(true);
    }

    fs::remove_all(folder());
    auto huge = descriptor();
    // The message shows 68,719,476,737, so the limit here is 68,719,476,736 bytes. With
    // Content-Range missing, the descriptor's claim is the size that gets judged.
    huge.file_size_bytes = kDownloadSizeLimit + 1;
    leave_partial(huge, 1000);
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::NoContentRange));
    auto refused = run(huge);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.text(), "stand-in-model claims to be 68719476737 bytes, which exceeds the limit");
}

// None of these cases reaches the network or reports a state. An upper-case "HTTPS" scheme is
// refused like plain http.
TEST_F(DownloadTest, RefusalsBeforeAnyRequest) {
    auto no_url = descriptor();
    no_url.download_url.reset();
    auto plain = descriptor();
    plain.download_url = "http://127.0.0.1:1/model.gguf";
    auto capital = descriptor();
    capital.download_url = "HTTPS://127.0.0.1:1/model.gguf";
    auto large = descriptor();
    large.file_size_bytes = 10'000'000'000;
    struct Case {
        ModelDescriptor made;
        std::optional<std::uint64_t> free;
        std::string_view want;
    };
    // The MB figures fit 1,048,576-byte units rounded down, plus a headroom of 2,147,483,648
    // bytes. For example, (10,000,000,000 + 2,147,483,648) / 1,048,576 ≈ 11584.7 gives 11584, and
    // 9,500,000,000 / 1,048,576 ≈ 9059.9 gives 9059.
    Case const cases[] = {
        {no_url, std::nullopt, "stand-in-model has no download url"},
        {plain, std::nullopt, "refusing to download stand-in-model over a non-https url"},
        {capital, std::nullopt, "refusing to download stand-in-model over a non-https url"},
        {large, 9'500'000'000,
         "stand-in-model needs 11584 MB and this disk has 9059 MB free. Free up space or choose a smaller model."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        auto outcome = run(c.made, with_free_disk(c.free));
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.text(), c.want);
        EXPECT_TRUE(outcome.states.empty());
    }
    EXPECT_TRUE(stand_in->requests().empty());
}

// After a download stopped on a full disk, freeing room for the rest must be enough to resume it.
TEST_F(DownloadTest, AResumeNeedsRoomOnlyForTheMissingBytes) {
    auto made = descriptor();
    made.file_size_bytes = kBodyBytes;
    std::uint64_t const kept = kBodyBytes - 1'048'576;
    // The free room equals the headroom plus 2,097,152 bytes, so the resume needs 1 MiB plus
    // headroom and fits. The whole file plus headroom would come to 2053 MB, more than the 2050 MB
    // free.
    std::uint64_t const free = kDownloadDiskHeadroom + 2 * 1'048'576; // room for 2 MiB more, not the whole file
    leave_partial(made, kept);
    auto resumed = run(made, with_free_disk(free));
    ASSERT_TRUE(is_ok(resumed.result));
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(kept) + "-"}));
    expect_installed(true);

    // A partial file of another download is no head start: it is left alone when the room is refused.
    fs::remove_all(folder());
    leave_partial(made, kept);
    // A marker for another url turns the same partial file into one that belongs to a different
    // download. The room is then judged for the whole file.
    test::write_text_file(marker(), partial_marker_text({stand_in->url("/elsewhere.gguf"), kBodyBytes, digest, 1}));
    auto refused = run(made, with_free_disk(free));
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.text(),
              "stand-in-model needs 2053 MB and this disk has 2050 MB free. Free up space or choose a smaller model.");
    EXPECT_EQ(fs::file_size(partial()), kept);
    // The one request is the earlier resume: the refused run sent none and left the partial file
    // at its size.
    EXPECT_EQ(stand_in->requests().size(), 1u);
}

// A body that ends early without a failure of the connection (an answer that claims less than the file,
// a proxy that cuts the transfer) is an interrupted download: its bytes stay for the next run.
TEST_F(DownloadTest, AShortBodyIsKeptAndTheNextRunFinishesIt) {
    // The descriptor lists the full size, so a body that stops early is recognised as short. The
    // cases are a whole answer of 3,000,000 bytes, and a resume from 1 MiB whose answer ends 1000
    // bytes before the end.
    struct Case {
        std::string_view name;
        std::function<void()> prepare;
        std::uint64_t kept;
    };
    auto made = descriptor();
    made.file_size_bytes = kBodyBytes;
    Case const cases[] = {
        {"a whole answer shorter than the file",
         [&] { stand_in->serve(std::string(kPath), body.substr(0, 3'000'000)); }, 3'000'000},
        {"a resumed answer that ends early",
         [&] {
             leave_partial(made, 1'048'576);
             stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::ShortPartial, 1000, 1));
         },
         kBodyBytes - 1000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        // The full body is restored first, because the first case's prepare step replaces it with
        // a shorter one.
        stand_in->serve(std::string(kPath), body);
        c.prepare();
        auto cut = run(made);
        ASSERT_FALSE(cut.result.has_value());
        EXPECT_EQ(cut.text(), "download of stand-in-model ended unexpectedly");
        EXPECT_EQ(cut.code(), "network");
        // A short body never reaches verifying or failed.
        for (auto name : cut.names())
            EXPECT_TRUE(name == "queued" || name == "downloading") << name;
        EXPECT_FALSE(fs::exists(weights()));
        EXPECT_EQ(fs::file_size(partial()), c.kept);

        stand_in->serve(std::string(kPath), body);
        auto resumed = run(made);
        ASSERT_TRUE(is_ok(resumed.result));
        EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(c.kept) + "-");
        expect_installed(true);
    }
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttps) {
    stand_in->serve("/moved.gguf", body);
    stand_in->set_fault(std::string(kPath), StandInFault::redirect(stand_in->url("/moved.gguf")));
    ASSERT_TRUE(is_ok(run(descriptor()).result));
    expect_installed(true);

    fs::remove_all(folder());
    auto plain = "http://127.0.0.1:" + std::to_string(stand_in->port()) + "/moved.gguf";
    stand_in->set_fault(std::string(kPath), StandInFault::redirect(plain));
    auto refused = run(descriptor());
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.text(),
              "cannot reach " + stand_in->url(kPath) + ": a redirect to an address that is not https was refused");
    EXPECT_EQ(refused.code(), "network");
    EXPECT_EQ(refused.fields(), R"({"reason":"insecure_redirect","host":"127.0.0.1"})");
    // The last request is still the original path, so the http address was never fetched.
    EXPECT_EQ(stand_in->requests().back().path, kPath);
}

// A 404 answer fails as unreachable, carrying the status in its fields, and the only state
// reported is queued.
TEST_F(DownloadTest, ErrorStatusesCannotBeReached) {
    stand_in->set_fault(std::string(kPath), StandInFault::answer(404));
    auto outcome = run(descriptor());
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.text(), "cannot reach " + stand_in->url(kPath) + ": http status: 404");
    EXPECT_EQ(outcome.fields(), R"({"reason":"status","host":"127.0.0.1","status":404})");
    EXPECT_EQ(outcome.names(), (Names{"queued"}));
}

TEST_F(DownloadTest, ACancelWhileTheServerSaysNothingEndsTheDownload) {
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::SilentBeforeHead));
    std::atomic<bool> cancel{false};
    // A stall limit far beyond the wait below: only the cancel can end the download in time.
    auto running = std::async(std::launch::async,
                              [&] { return run(descriptor(), with_stall_timeout(std::chrono::minutes(10)), &cancel); });
    EXPECT_TRUE(test::eventually([&] { return stand_in->held() == 1; }, test::kPatience));
    // Timing starts just before the flag is raised, so the measured span covers only the reaction
    // to it.
    auto const raised = std::chrono::steady_clock::now();
    cancel = true;
    auto outcome = running.get();
    // Seen at the loop's next look, not at the end of the stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - raised, test::kPatience);
    stand_in->release();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.text(), "the download of stand-in-model was cancelled");
    EXPECT_EQ(outcome.names(), (Names{"queued", "cancelled"}));
}

TEST_F(DownloadTest, APartialAnswerStartingElsewhereIsNotAppended) {
    leave_partial(descriptor(), 1'048'576);
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::WrongStart, 0));
    auto outcome = run(descriptor());
    ASSERT_TRUE(is_ok(outcome.result));
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1048576-", std::nullopt}));
    expect_installed(true);
}

// With no digest and no listed size, the total comes from the answer. The short resume stops 1000
// bytes early, leaves 5,242,003 bytes, and fails as interrupted instead of installing. The next
// run resumes from there and installs unverified.
TEST_F(DownloadTest, AShortAnswerWithoutADigestIsKeptForResumingNotInstalled) {
    auto made = descriptor(false);
    leave_partial(made, 1'048'576);
    stand_in->set_fault(std::string(kPath), StandInFault::of(Fault::ShortPartial, 1000, 1));
    auto outcome = run(made);
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.text(), "download of stand-in-model ended unexpectedly");
    EXPECT_EQ(outcome.code(), "network");
    EXPECT_EQ(outcome.fields(), R"({"reason":"interrupted","host":"127.0.0.1"})");
    EXPECT_FALSE(fs::exists(weights()));
    EXPECT_EQ(fs::file_size(partial()), kBodyBytes - 1000);

    auto resumed = run(made);
    ASSERT_TRUE(is_ok(resumed.result));
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kBodyBytes - 1000) + "-");
    expect_installed(false);
}

// A complete fetch with no digest in the descriptor installs, marked as not verified.
TEST_F(DownloadTest, WithoutADigestAWholeFileInstallsUnverified) {
    auto outcome = run(descriptor(false));
    ASSERT_TRUE(is_ok(outcome.result));
    expect_installed(false);
}
