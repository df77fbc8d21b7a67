// Download jobs against the local HTTPS stand-in: the events each job sends, one job per model, cancel,
// partial downloads and their clean-up at start.

#include <models/download_jobs.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <models/checksum.h>
#include <models/model_store.h>
#include <test_support/eventually.h>
#include <test_support/fixture_text.h>
#include <test_support/https_stand_in.h>
#include <test_support/stand_in_agent.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::HttpsStandIn;
using test::StandInFault;
using test::StandInHub;
using test::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kJobBodyBytes = 3 * 1024 * 1024 + 77;

// Collects the download events that jobs send from their worker threads. emit holds the mutex
// while it stores an event and calls on_event, so a hook must not call states or of_state, which
// take the same mutex.
class RecordedEvents : public core::EventSink {
public:
    void emit(std::string_view event, core::OrderedJson payload) override {
        {
            std::lock_guard lock(m_mutex);
            // Every event from a download job must carry the download event name.
            EXPECT_EQ(event, kDownloadEvent);
            m_events.push_back(std::move(payload));
            if (on_event)
                on_event(m_events.back());
        }
        m_changed.notify_all();
    }

    // The states of one model, runs of "downloading" folded into one.
    std::vector<std::string> states(std::string_view id) const {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> names;
        for (auto const& event : m_events) {
            if (event["model_id"] != id)
                continue;
            auto name = event["state"].get<std::string>();
            // A state is added unless both it and the previous one are downloading. For example,
            // queued, downloading, downloading, verifying becomes queued, downloading, verifying.
            // Repeated failed states are kept.
            if (names.empty() || name != "downloading" || names.back() != "downloading")
                names.push_back(name);
        }
        return names;
    }

    // Returns copies of a model's whole events in one state, in the order they arrived.
    std::vector<core::OrderedJson> of_state(std::string_view id, std::string_view state) const {
        std::lock_guard lock(m_mutex);
        std::vector<core::OrderedJson> found;
        for (auto const& event : m_events)
            if (event["model_id"] == id && event["state"] == state)
                found.push_back(event);
        return found;
    }

    // Run for each event inside emit, under the lock, on the thread that sent the event.
    std::function<void(core::OrderedJson const&)> on_event;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<core::OrderedJson> m_events;
};

using quelvarn::test::random_bytes;

class DownloadJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = HttpsStandIn::start();
        ASSERT_TRUE(is_ok(started));
        stand_in = std::move(*started);
        auto made = test::agent_trusting(*stand_in);
        ASSERT_TRUE(is_ok(made));
        fs::create_directories(folder());
        // The installed hook reads the member on_installed at each call, so a test may replace
        // on_installed after SetUp. The path callback answers nothing for every path.
        jobs = std::make_unique<DownloadJobs>(
            folder(), [agent = *made] { return agent; }, [](fs::path const&) { return std::nullopt; },
            hub_client_options(), [this](std::string const& id) { return on_installed(id); });
        body = random_bytes(kJobBodyBytes, 11);
        test::write_text_file(dir / "fixture", body);
        // The expected digest comes from sha256_file over a copy of the body written to disk.
        digest = sha256_file(dir / "fixture").value();
        for (auto const* name : {"a", "b"})
            stand_in->serve(path_of(name), body);
    }

    void TearDown() override { jobs.reset(); }

    static std::string path_of(std::string_view name) { return fmt::format("/org/{}/resolve/main/m.gguf", name); }

    ModelDescriptor descriptor(std::string_view name, std::optional<std::string> sha256 = std::nullopt) const {
        ModelDescriptor made;
        made.id = fmt::format("model-{}", name);
        made.name = made.id;
        made.source = ModelSource::Link;
        made.download_url = stand_in->url(path_of(name));
        made.sha256 = std::move(sha256);
        return made;
    }

    fs::path folder() const { return dir / "models"; }

    // The job's entry is gone once a new start is no longer refused as already downloading.
    bool deregistered(std::string_view id) const {
        auto flag = jobs->registry().insert(id);
        if (!flag || !*flag)
            return false;
        jobs->registry().remove(id);
        return true;
    }

    TempDir dir;
    std::unique_ptr<HttpsStandIn> stand_in;
    RecordedEvents events;
    // Default hook: the installation succeeds.
    std::function<core::Status(std::string const&)> on_installed = [](std::string const&) { return core::Status(); };
    std::unique_ptr<DownloadJobs> jobs;
    std::string body;
    std::string digest;
};

using States = std::vector<std::string>;

} // namespace

TEST_F(DownloadJobsTest, TwoModelsDownloadSideBySideEachWithItsOwnEvents) {
    // The installed hook runs once the file is in place and before anyone hears `done`.
    std::mutex mutex;
    std::vector<std::string> installed_before_done;
    // Records a model only when its file is in place and no done event has been heard yet, which
    // shows where the hook runs.
    on_installed = [&](std::string const& id) -> core::Status {
        std::lock_guard lock(mutex);
        if (events.of_state(id, "done").empty() && fs::exists(folder() / (id + ".gguf")))
            installed_before_done.push_back(id);
        // A hook that fails is only logged: the download still ends done.
        return core::fail(core::CoreError::storage("the database is gone"));
    };
    // a carries the expected digest and should end verified; b carries none.
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a", digest), false)));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("b"), false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a") && deregistered("model-b"); }, test::kPatience));
    // The jobs run side by side, so the order in which the hook ran is not fixed.
    std::sort(installed_before_done.begin(), installed_before_done.end());
    EXPECT_EQ(installed_before_done, (std::vector<std::string>{"model-a", "model-b"}));
    EXPECT_EQ(events.states("model-a"), (States{"queued", "downloading", "verifying", "done"}));
    EXPECT_EQ(events.states("model-b"), (States{"queued", "downloading", "verifying", "done"}));
    // Progress events have exactly this field order. The received bytes and the speed vary and are
    // taken from the event itself, while total_bytes must equal the body size.
    auto progress = events.of_state("model-a", "downloading").front();
    EXPECT_EQ(progress.dump(), fmt::format(R"({{"model_id":"model-a","state":"downloading","received_bytes":{},)"
                                           R"("total_bytes":{},"bytes_per_second":{}}})",
                                           progress["received_bytes"].get<std::uint64_t>(), kJobBodyBytes,
                                           progress["bytes_per_second"].get<std::uint64_t>()));

    auto a = read_installed_model(folder(), "model-a");
    auto b = read_installed_model(folder(), "model-b");
    ASSERT_TRUE(is_ok(a));
    ASSERT_TRUE(is_ok(b));
    EXPECT_TRUE(a->verified);
    EXPECT_FALSE(b->verified); // no digest expected: no_trusted_checksum
    // Without an expected digest, the sidecar still records the digest that was computed.
    auto sidecar = sidecar_from_text(test::read_text_file(sidecar_path(folder() / "model-b.gguf")));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_EQ(sidecar->sha256, digest);

    // A model whose file is installed is refused a new start.
    auto again = jobs->start(events, descriptor("a"), false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "invalid input: model-a is already installed");
}

TEST_F(DownloadJobsTest, ARunningJobIsRefusedCancelledOnceKeptAsAPartialAndResumed) {
    // The throttle keeps a's transfer running long enough for the calls below.
    stand_in->set_fault(path_of("a"), StandInFault::of(StandInFault::Kind::Throttle, 1'000'000, 1));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false)));
    ASSERT_TRUE(test::eventually([&] { return !events.of_state("model-a", "downloading").empty(); }, test::kPatience));

    auto twice = jobs->start(events, descriptor("a"), false);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().display(), "invalid input: model-a is already downloading");
    // A running job's partial cannot be discarded.
    auto discard = jobs->discard_partial("model-a");
    ASSERT_FALSE(discard.has_value());
    EXPECT_EQ(discard.error().display(), "invalid input: model-a is still downloading; stop the download first");

    ASSERT_TRUE(is_ok(jobs->cancel("model-a")));
    // A second cancel succeeds, yet only one cancelled event is sent.
    ASSERT_TRUE(is_ok(jobs->cancel("model-a"))); // the job still lives until its worker ends
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));
    EXPECT_EQ(events.states("model-a").back(), "cancelled");
    EXPECT_EQ(events.of_state("model-a", "cancelled").size(), 1u);
    // After deregistration there is no job left to cancel.
    auto gone = jobs->cancel("model-a");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().display(), "not found: no download of model-a");

    auto partial = jobs->partial("model-a");
    ASSERT_TRUE(partial.has_value());
    // The offered partial matches the .part file's size and the total and start time from the
    // marker.
    EXPECT_EQ(partial->received_bytes, fs::file_size(folder() / "model-a.gguf.part"));
    EXPECT_GT(partial->received_bytes, 0u);
    EXPECT_EQ(partial->total_bytes, kJobBodyBytes);
    EXPECT_GT(partial->started_at, 0u);

    // The same file as before (the marker records its digest, here none), so it resumes.
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));
    EXPECT_EQ(events.states("model-a").back(), "done");
    // The resumed request asks for the rest, starting at the received byte count.
    EXPECT_EQ(stand_in->requests().back().range, fmt::format("bytes={}-", partial->received_bytes));
    EXPECT_EQ(test::read_text_file(folder() / "model-a.gguf"), body);
}

// A link's download has no card to offer its partial: its cancel leaves nothing, already when the
// event says so, while a job that keeps its partial is unaffected beside it. The exit keeps both.
TEST_F(DownloadJobsTest, AJobThatRemovesItsPartialOnCancelLeavesNothingByTheCancelledEvent) {
    for (auto const* name : {"a", "b"})
        stand_in->set_fault(path_of(name), StandInFault::of(StandInFault::Kind::Throttle, 1'000'000));
    std::optional<bool> left_at_event;
    // Records, at the moment of a's cancelled event, whether its partial or its marker still
    // exists.
    events.on_event = [&](core::OrderedJson const& event) {
        if (event["model_id"] == "model-a" && event["state"] == "cancelled")
            left_at_event =
                fs::exists(folder() / "model-a.gguf.part") || fs::exists(folder() / "model-a.gguf.part.meta");
    };
    // a removes its partial on cancel; b uses the default and keeps it.
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false, CancelledPartial::Remove)));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("b"), false)));
    ASSERT_TRUE(test::eventually(
        [&] {
            return !events.of_state("model-a", "downloading").empty() &&
                   !events.of_state("model-b", "downloading").empty();
        },
        test::kPatience));
    ASSERT_TRUE(is_ok(jobs->cancel("model-a")));
    ASSERT_TRUE(is_ok(jobs->cancel("model-b")));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a") && deregistered("model-b"); }, test::kPatience));

    EXPECT_EQ(events.states("model-a").back(), "cancelled");
    EXPECT_EQ(left_at_event, std::optional<bool>(false));
    EXPECT_FALSE(fs::exists(folder() / "model-a.gguf.part"));
    EXPECT_FALSE(fs::exists(folder() / "model-a.gguf.part.meta"));
    EXPECT_FALSE(jobs->partial("model-a"));
    EXPECT_TRUE(jobs->partial("model-b"));

    // Counts a's earlier progress events, so the wait below needs one from the new run.
    auto const heard = events.of_state("model-a", "downloading").size();
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false, CancelledPartial::Remove)));
    ASSERT_TRUE(
        test::eventually([&] { return events.of_state("model-a", "downloading").size() > heard; }, test::kPatience));
    // stop ends a as cancelled but keeps its partial despite the Remove choice.
    jobs->stop();
    EXPECT_EQ(events.states("model-a").back(), "cancelled");
    EXPECT_TRUE(jobs->partial("model-a"));
}

// A cancel that was to leave nothing, but could not remove what it kept, does not say `cancelled`
// (which promises that nothing is left): it fails with the reason.
TEST_F(DownloadJobsTest, ACancelWhosePartialCannotBeRemovedFailsWithTheReason) {
    stand_in->set_fault(path_of("a"), StandInFault::of(StandInFault::Kind::Throttle, 1'000'000));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false, CancelledPartial::Remove)));
    ASSERT_TRUE(test::eventually([&] { return !events.of_state("model-a", "downloading").empty(); }, test::kPatience));
    // A marker that no unlink removes.
    auto const marker = folder() / "model-a.gguf.part.meta";
    // The marker file is removed first so that a directory can take its name.
    fs::remove(marker);
    fs::create_directory(marker);
    ASSERT_TRUE(is_ok(jobs->cancel("model-a")));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));

    // The job ends failed, not cancelled, and its failed event carries the removal error.
    EXPECT_EQ(events.states("model-a").back(), "failed");
    EXPECT_TRUE(events.of_state("model-a", "cancelled").empty());
    auto const failed = events.of_state("model-a", "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].dump().find("cannot remove"), std::string::npos) << failed[0].dump();
}

TEST_F(DownloadJobsTest, DiscardingRemovesThePartialAndItsMarker) {
    // A partial and a marker written by hand, with no job behind them.
    test::write_text_file(folder() / "model-a.gguf.part", "abc");
    test::write_text_file(folder() / "model-a.gguf.part.meta",
                          partial_marker_text({"https://elsewhere.example/x.gguf", std::nullopt, std::nullopt, 5}));
    // The marker names another address, and is offered all the same.
    EXPECT_EQ(jobs->partial("model-a"), (PartialDownload{"model-a", 3, std::nullopt, 5}));
    // Discarding removes both files, and a second discard with nothing left still succeeds.
    ASSERT_TRUE(is_ok(jobs->discard_partial("model-a")));
    EXPECT_FALSE(fs::exists(folder() / "model-a.gguf.part"));
    EXPECT_FALSE(fs::exists(folder() / "model-a.gguf.part.meta"));
    EXPECT_TRUE(is_ok(jobs->discard_partial("model-a"))); // nothing left is no failure
}

TEST_F(DownloadJobsTest, PartialsThatCannotBeResumedAreNotOffered) {
    // Each case lacks one thing a resume needs: bytes in the partial, the marker, a readable
    // marker, or the partial itself.
    auto marker = partial_marker_text({"https://x.example/m.gguf", 10, std::nullopt, 5});
    struct Case {
        std::string_view name;
        std::optional<std::string> part;
        std::optional<std::string> meta;
    };
    for (auto const& c : {Case{"empty partial", "", marker}, Case{"no marker", "abc", std::nullopt},
                          Case{"broken marker", "abc", "{\"url\":"}, Case{"no partial", std::nullopt, marker}}) {
        // The folder is emptied before each case, so no file from the previous case remains.
        fs::remove_all(folder());
        fs::create_directories(folder());
        if (c.part)
            test::write_text_file(folder() / "model-a.gguf.part", *c.part);
        if (c.meta)
            test::write_text_file(folder() / "model-a.gguf.part.meta", *c.meta);
        EXPECT_EQ(jobs->partial("model-a"), std::nullopt) << c.name;
    }
}

TEST_F(DownloadJobsTest, ADigestMismatchFailsTwiceAndRemovesTheFile) {
    auto const wrong = std::string(64, '0');
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a", wrong), false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));
    // A mismatch sends two failed events: one right after verifying, with the short message, then
    // the final one with the full error.
    EXPECT_EQ(events.states("model-a"), (States{"queued", "downloading", "verifying", "failed", "failed"}));
    auto failed = events.of_state("model-a", "failed");
    EXPECT_EQ(failed[0]["code"], "invalid_input");
    EXPECT_EQ(failed[0]["message"], "checksum mismatch");
    // The final event reports nothing kept, and the downloaded file is gone.
    EXPECT_EQ(failed[1]["kept_bytes"], 0);
    EXPECT_EQ(failed[1]["code"], "invalid_input");
    auto message = failed[1]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("invalid input: ")) << message;
    // The final message contains both the expected and the actual digest.
    EXPECT_NE(message.find(fmt::format("expected {}, got {}", wrong, digest)), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(folder() / "model-a.gguf"));
}

TEST_F(DownloadJobsTest, AFailureEndsWithOneFailedEventCarryingTheInterfaceCode) {
    auto no_address = descriptor("a");
    // A plain http address is refused at once: the only event is failed, with nothing queued
    // before it.
    no_address.download_url = "http://127.0.0.1:1/m.gguf";
    ASSERT_TRUE(is_ok(jobs->start(events, no_address, false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));
    auto failed = events.of_state("model-a", "failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(events.states("model-a"), (States{"failed"}));
    EXPECT_EQ(failed[0]["code"], "invalid_input");
    EXPECT_EQ(failed[0]["message"], "invalid input: refusing to download model-a over a non-https url");
    EXPECT_EQ(failed[0]["kept_bytes"], 0);
}

// The failed event says how much is kept for a resume: nothing when no byte arrived, the partial
// file's size when the transfer broke off.
TEST_F(DownloadJobsTest, AFailedEventSaysWhatWasKeptForAResume) {
    auto refused = descriptor("b");
    // b points at a closed port, so no byte ever arrives.
    refused.download_url = "https://127.0.0.1:1/org/b/resolve/main/m.gguf";
    ASSERT_TRUE(is_ok(jobs->start(events, refused, false)));
    // a's connection closes after 2 MiB + 5 bytes, which leaves a partial to resume.
    stand_in->set_fault(path_of("a"), StandInFault::of(StandInFault::Kind::CloseAfter, 2 * 1024 * 1024 + 5));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a") && deregistered("model-b"); }, test::kPatience));

    auto nothing = events.of_state("model-b", "failed");
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_EQ(nothing[0]["code"], "network");
    EXPECT_EQ(nothing[0]["kept_bytes"], 0);
    EXPECT_FALSE(jobs->partial("model-b"));

    auto broken = events.of_state("model-a", "failed");
    ASSERT_EQ(broken.size(), 1u) << broken[0].dump();
    auto const kept = jobs->partial("model-a");
    ASSERT_TRUE(kept);
    EXPECT_GT(kept->received_bytes, 0u);
    // The failed event's kept_bytes equals the size of the partial that is then offered.
    EXPECT_EQ(broken[0]["kept_bytes"], kept->received_bytes);
}

TEST_F(DownloadJobsTest, ACancelRacingAFailureStillEndsWithOneCancelled) {
    auto closed = descriptor("a");
    closed.download_url = "https://127.0.0.1:1/org/a/resolve/main/m.gguf";
    // Cancels a from inside its queued event, before the connection to the closed port can fail;
    // the job must still end with one cancelled event and no failed one.
    events.on_event = [&](core::OrderedJson const& event) {
        if (event["state"] == "queued")
            (void)jobs->cancel("model-a");
    };
    ASSERT_TRUE(is_ok(jobs->start(events, closed, false)));
    ASSERT_TRUE(test::eventually([&] { return deregistered("model-a"); }, test::kPatience));
    auto states = events.states("model-a");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "cancelled");
    EXPECT_EQ(events.of_state("model-a", "cancelled").size(), 1u);
    EXPECT_TRUE(events.of_state("model-a", "failed").empty());
}

// The exit handling's stop: every worker is cancelled and joined before it returns, what it received stays
// for a resume, and nothing starts afterwards.
TEST_F(DownloadJobsTest, StopEndsAndJoinsEveryJobKeepsItsPartialAndRefusesLaterStarts) {
    // a is slowed and b never answers, so both are still running when stop is called.
    stand_in->set_fault(path_of("a"), StandInFault::of(StandInFault::Kind::Throttle, 1'000'000));
    stand_in->set_fault(path_of("b"), StandInFault::of(StandInFault::Kind::SilentBeforeHead));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("a"), false)));
    ASSERT_TRUE(is_ok(jobs->start(events, descriptor("b"), false)));
    ASSERT_TRUE(test::eventually([&] { return !events.of_state("model-a", "downloading").empty(); }, test::kPatience));
    jobs->stop();
    // Joined: each job's last event is already there and its registration gone.
    EXPECT_EQ(events.states("model-a").back(), "cancelled");
    EXPECT_EQ(events.states("model-b").back(), "cancelled");
    EXPECT_TRUE(deregistered("model-a"));
    // The partial and its marker remain for a resume.
    EXPECT_GT(fs::file_size(folder() / "model-a.gguf.part"), 0u);
    EXPECT_TRUE(fs::exists(folder() / "model-a.gguf.part.meta"));

    auto late = jobs->start(events, descriptor("a"), false);
    ASSERT_FALSE(late.has_value());
    // After stop, every start is refused.
    EXPECT_EQ(late.error().display(), "runtime error: cannot start the download: the application is closing");
    stand_in->release();
}

// A catalogue entry is pinned through the hub (commit, then listing) before its file is asked for; the
// hub holds the request of one step, before its head or after it, while the cancel ends the job.
TEST(PinnedDownloadJobs, ACancelWhileTheHubHoldsAnyStepEndsTheJobWithOneCancelled) {
    auto started = StandInHub::start();
    ASSERT_TRUE(is_ok(started));
    auto& hub = **started;
    auto const address = hub.server().url(StandInHub::resolve_path("org", "repo", "main", "m.gguf"));
    auto const body = random_bytes(kJobBodyBytes, 5);
    hub.publish_at(address, body);
    net::HttpAgentOptions agent_options;
    agent_options.extra_ca_file = hub.ca_file();
    auto agent = net::HttpAgent::create(agent_options);
    ASSERT_TRUE(is_ok(agent));
    auto hub_options = hub_client_options();
    hub_options.hub_base = hub.base_url();
    hub_options.extra_ca_file = hub.ca_file();
    ModelDescriptor entry;
    entry.id = "catalogued";
    entry.name = entry.id;
    // A catalogue entry is pinned through the hub before its file is asked for.
    entry.source = ModelSource::Catalog;
    entry.file_size_bytes = body.size();
    entry.download_url = address;

    struct Case {
        StandInHub::Route held;
        StandInFault::Kind silence;
        States states;
    };
    using enum StandInFault::Kind;
    using Route = StandInHub::Route;
    // Holding the revision or tree step stops the job before it is queued, so its only event is
    // cancelled; the file request comes after queued.
    for (auto const& c :
         {Case{Route::Revision, SilentBeforeHead, {"cancelled"}}, Case{Route::Revision, SilentAfter, {"cancelled"}},
          Case{Route::Tree, SilentBeforeHead, {"cancelled"}}, Case{Route::Tree, SilentAfter, {"cancelled"}},
          Case{Route::File, SilentBeforeHead, {"queued", "cancelled"}}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.held) << " " << static_cast<int>(c.silence));
        TempDir dir;
        RecordedEvents events;
        // Clears the previous case's faults before this case sets its own.
        hub.server().clear_faults();
        hub.set_route_fault("org", "repo", c.held, StandInFault::of(c.silence));
        // Built without an installed hook.
        DownloadJobs jobs(
            dir / "models", [agent = *agent] { return agent; }, [](fs::path const&) { return std::nullopt; },
            hub_options);
        ASSERT_TRUE(is_ok(jobs.start(events, entry, false)));
        // Cancels only once the hub holds the request of the chosen step.
        ASSERT_TRUE(test::eventually([&] { return hub.server().held() == 1; }, test::kPatience));
        ASSERT_TRUE(is_ok(jobs.cancel("catalogued")));
        // The hub's own limit is a minute; the job must not wait for it (so this wait stays shorter).
        ASSERT_TRUE(test::eventually([&] { return !events.of_state("catalogued", "cancelled").empty(); }, 30s));
        // The request is still held: the job ended without waiting for the hub.
        EXPECT_EQ(hub.server().held(), 1u);
        hub.server().release();
        // The next step must not take this request for its own.
        ASSERT_TRUE(test::eventually([&] { return hub.server().held() == 0; }, test::kPatience));
        EXPECT_EQ(events.states("catalogued"), c.states);
        EXPECT_FALSE(fs::exists(dir / "models" / "catalogued.gguf"));
    }
}

// Only names ending in .gguf.part or .gguf.part.meta whose modification time is more than seven
// days before now are removed. Exactly seven days, newer or future times, and other names all
// stay.
TEST(ClearAbandonedPartials, RemovesOnlyOurOwnPartialsOlderThanAWeek) {
    TempDir dir;
    auto const now = std::time(nullptr);
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        std::string_view name;
        std::int64_t age_seconds;
        bool removed;
    };
    Case const cases[] = {
        {"old.gguf.part", 8 * kDay, true},
        {"old.gguf.part.meta", 8 * kDay, true},
        {"week.gguf.part", 7 * kDay, false},
        {"recent.gguf.part", 6 * kDay, false},
        {"future.gguf.part", -kDay, false},
        {"notes.part", 8 * kDay, false},
        {"notes.part.meta", 8 * kDay, false},
        {"old.gguf", 8 * kDay, false},
        // The record of a download that ended before its rename goes with its partial file; that of an
        // installed model stays.
        {"gone.gguf.part", 8 * kDay, true},
        {"gone.gguf.json", 0, true},
        {"old.gguf.json", 0, false},
    };
    for (auto const& c : cases) {
        test::write_text_file(dir / c.name, "x");
        // utimensat takes the access time, then the modification time; only the latter is set
        // back, so age is judged by it.
        timespec const times[2] = {{now, 0}, {now - c.age_seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
    }
    // Three files are counted (old.gguf.part, old.gguf.part.meta and gone.gguf.part), though the
    // orphaned gone.gguf.json is removed as well.
    EXPECT_EQ(clear_abandoned_partials(dir.path(), now), 3u);
    for (auto const& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    // A folder that does not exist clears nothing and gives 0, using the default current time.
    EXPECT_EQ(clear_abandoned_partials(dir / "missing"), 0u);
}
