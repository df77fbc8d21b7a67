// The link commands through the headless harness, against the stand-in hub.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/json.h>
#include <test_support/command_harness_client.h>
#include <test_support/digest.h>
#include <test_support/eventually.h>
#include <test_support/installed_model.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;
using test::StandInHub;
using namespace std::chrono_literals;

constexpr std::string_view kFile = "sub/Model.Q4_K_M.gguf";
constexpr std::string_view kModelId = "hf-org-model-q4-k-m";

std::string model_file(std::string architecture, std::size_t size) {
    test::LlamaHeader header;
    header.context_length = 512;
    header.architecture = std::move(architecture);
    auto bytes = test::llama_header(header);
    // Pads the header with a filler byte up to size; a size smaller than the header leaves the
    // header whole.
    bytes.resize(std::max(size, bytes.size()), '\x5a');
    return bytes;
}

class LinkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub starts first because the environment values and the published commit all come
        // from it.
        auto started = StandInHub::start();
        ASSERT_TRUE(is_ok(started));
        hub = std::move(*started);
        // These variables are set before the harness starts, so the harness runs against this hub,
        // its CA file and the temporary folder.
        hub_url.emplace("QUELVARN_HUB_URL", hub->base_url().c_str());
        ca_file.emplace("QUELVARN_CA_FILE", hub->ca_file().c_str());
        tmpdir.emplace("TMPDIR", temporary.path().c_str());
        commit = hub->publish("org", "repo", {{std::string(kFile), model_file("llama", 3 * 1024 * 1024)}});
        // The session is given a 60-second limit, which the downloads here need.
        auto session = test::HarnessSession::start(dir / "data", {}, std::chrono::seconds(60));
        ASSERT_TRUE(is_ok(session));
        harness.emplace(std::move(*session));
    }

    std::string link(std::string_view kind = "blob") const {
        // With kind "blob" or "resolve", for example
        // "<base>/org/repo/blob/main/sub/Model.Q4_K_M.gguf".
        return fmt::format("{}/org/repo/{}/main/{}", hub->base_url(), kind, kFile);
    }

    OrderedJson call(std::string_view command, std::string const& url) {
        auto reply = harness->call(command, Json{{"url", url}});
        EXPECT_TRUE(is_ok(reply));
        // A failed call is recorded by the EXPECT and yields null, so field lookups on it fail the
        // test's checks.
        return reply ? *reply : OrderedJson();
    }

    // The download events of the model up to its terminal one (never empty).
    std::vector<std::string> states_until_end() {
        std::vector<std::string> states;
        // Keeps a state only when it differs from the previous one, and stops at done, failed or
        // cancelled for this model.
        auto end = harness->read_until([&](OrderedJson const& line) {
            if (line.value("event", "") != "models://download" || line["payload"]["model_id"] != kModelId)
                return false;
            auto state = line["payload"]["state"].get<std::string>();
            if (states.empty() || states.back() != state)
                states.push_back(state);
            return state == "done" || state == "failed" || state == "cancelled";
        });
        EXPECT_TRUE(is_ok(end));
        // With no download event at all, the placeholder keeps back() valid for the callers.
        if (states.empty())
            states.push_back("(no download event)");
        return states;
    }

    bool requested(std::string const& path) const {
        for (auto const& request : hub->server().requests())
            if (request.path == path)
                return true;
        return false;
    }

    fs::path models() const { return dir / "data" / "models"; }

    test::TempDir dir;
    test::TempDir temporary;
    std::unique_ptr<StandInHub> hub;
    std::optional<test::ScopedEnv> hub_url;
    std::optional<test::ScopedEnv> ca_file;
    std::optional<test::ScopedEnv> tmpdir;
    std::string commit;
    // Members are destroyed in reverse order, so the harness session ends before the environment
    // is restored and the hub and folders go.
    std::optional<test::HarnessSession> harness;
};

TEST_F(LinkCommands, InspectPinsTheLinkToTheCommit) {
    auto reply = call("inspect_model_link", link());
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    auto const& file = reply["ok"]["file"];
    // The branch in the link is pinned to the published commit, and the file URL uses the resolve
    // path with that commit.
    EXPECT_EQ(file["revision"], commit);
    EXPECT_EQ(file["url"], hub->server().url(StandInHub::resolve_path("org", "repo", commit, kFile)));
    EXPECT_TRUE(file["inspection"].is_object());
    EXPECT_EQ(reply["ok"]["problems"], OrderedJson::array());
    // Listing the "sub" folder at the commit is part of the inspection.
    EXPECT_TRUE(requested(StandInHub::tree_path("org", "repo", commit, "sub")));
    // No header probe file is left behind in the temporary folder.
    for (auto const& entry : fs::directory_iterator(temporary.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quelvarn-header-")) << entry.path();

    // A link to a host other than the hub is refused with a problem key.
    auto refused = call("inspect_model_link", "https://example.org/org/repo/blob/main/m.gguf");
    EXPECT_EQ(refused["err"]["code"], "invalid_input");
    EXPECT_EQ(refused["err"]["message"], "invalid input: models.link.problem.not_huggingface");
}

TEST_F(LinkCommands, DownloadInstallsTheVerifiedFileAndFollowsAMovedBranch) {
    auto started = call("download_model_link", link());
    ASSERT_EQ(started.value("ok", OrderedJson()), kModelId) << started.dump();
    EXPECT_EQ(states_until_end().back(), "done");
    auto sidecar = core::parse_json_strict(test::read_text_file(models() / "hf-org-model-q4-k-m.gguf.json"));
    ASSERT_TRUE(is_ok(sidecar));
    // The sidecar records the file as verified, with the link as its source and the commit-pinned
    // URL.
    EXPECT_EQ((*sidecar)["verified"], true);
    EXPECT_EQ((*sidecar)["descriptor"]["source"], "link");
    EXPECT_EQ((*sidecar)["descriptor"]["publisher"], "org (Hugging Face)");
    EXPECT_EQ((*sidecar)["descriptor"]["download_url"],
              hub->server().url(StandInHub::resolve_path("org", "repo", commit, kFile)));

    auto again = call("download_model_link", link());
    // A second download of an installed model is refused.
    EXPECT_EQ(again["err"]["message"], fmt::format("invalid input: {} is already installed", kModelId));

    // Once the files are removed, the same branch is published again with one more byte, so it
    // points to a new commit.
    for (auto const& entry : fs::directory_iterator(models()))
        fs::remove(entry.path());
    auto const moved = hub->publish("org", "repo", {{std::string(kFile), model_file("llama", 3 * 1024 * 1024 + 1)}});
    ASSERT_EQ(call("download_model_link", link()).value("ok", OrderedJson()), kModelId);
    EXPECT_EQ(states_until_end().back(), "done");
    // The new download follows the branch to the new commit, and the installed size gains the
    // extra byte.
    EXPECT_TRUE(requested(StandInHub::resolve_path("org", "repo", moved, kFile)));
    EXPECT_EQ(fs::file_size(models() / "hf-org-model-q4-k-m.gguf"), 3u * 1024 * 1024 + 1);
}

TEST_F(LinkCommands, ASecondDownloadWhileOneRunsIsRefused) {
    // The download (not the header probes) is held after its first MiB until released.
    auto hold = test::StandInFault::of(test::StandInFault::Kind::SilentAfter, 1024 * 1024);
    // The fault applies only to requests without a range, so the header probes still pass.
    hold.unranged_only = true;
    hub->set_route_fault("org", "repo", StandInHub::Route::File, hold);
    ASSERT_EQ(call("download_model_link", link()).value("ok", OrderedJson()), kModelId);
    auto second = call("download_model_link", link());
    EXPECT_EQ(second["err"]["code"], "invalid_input");
    EXPECT_EQ(second["err"]["message"], fmt::format("invalid input: {} is already downloading", kModelId));
    // A release before the download reaches the hold would be lost, and the hold kept for good.
    ASSERT_TRUE(test::eventually([&] { return hub->server().held() == 1; }, test::kPatience));
    // Releasing the held response lets the first download finish.
    hub->server().release();
    EXPECT_EQ(states_until_end().back(), "done");
}

TEST_F(LinkCommands, AnEmbeddingModelIsShownButNotDownloaded) {
    hub->publish("org", "repo", {{std::string(kFile), model_file("bert", 4096)}});
    auto inspected = call("inspect_model_link", link("resolve"));
    ASSERT_TRUE(inspected.contains("ok")) << inspected.dump();
    // A bert file is reported with an embedding_model problem by inspection.
    EXPECT_EQ(inspected["ok"]["problems"][0]["kind"], "embedding_model");

    auto refused = call("download_model_link", link());
    EXPECT_EQ(refused["err"]["code"], "unsupported");
    EXPECT_EQ(refused["err"]["message"], "unsupported: models.import.problem.embedding");
    // The refusal leaves nothing in the models folder, if the folder exists at all.
    EXPECT_TRUE(!fs::exists(models()) || fs::is_empty(models()));
}

// Input that ends right after the reply of a link download (a pool command) leaves its job queued or
// starting when the exit handling runs: the handling stops and joins the job while the state exists, so no
// run ends by a signal. What a run received stays as a partial file, which the next start resumes.
TEST_F(LinkCommands, EndingTheInputDuringAThrottledDownloadExitsCleanlyAndTheNextStartResumes) {
    // The header probes ask for a range and pass at full speed; the download itself is throttled.
    auto throttle = test::StandInFault::of(test::StandInFault::Kind::Throttle, 256 * 1024);
    // Only unranged requests are throttled, at 256 KiB per step of the fault.
    throttle.unranged_only = true;
    hub->set_route_fault("org", "repo", StandInHub::Route::File, throttle);
    auto const data = dir / "exiting";
    auto const request = test::harness_request("download_model_link", Json{{"url", link()}});
    // Twenty runs each end their input right after the reply; every run must exit with status 0
    // and reply with the model id.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        fs::remove_all(data / "models"); // so each run starts its download afresh, throttled
        auto outcome = test::run_command_harness(data, {request});
        ASSERT_TRUE(is_ok(outcome));
        ASSERT_EQ(outcome->status, 0) << outcome->error_output;
        auto const reply = outcome->reply(1);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->value("ok", OrderedJson()), kModelId) << reply->dump();
    }

    // The partial download keeps the model id with a .gguf.part suffix.
    auto const partial = data / "models" / (std::string(kModelId) + ".gguf.part");
    auto session = test::HarnessSession::start(data, {}, std::chrono::seconds(60));
    ASSERT_TRUE(is_ok(session));
    harness.emplace(std::move(*session));
    ASSERT_EQ(call("download_model_link", link()).value("ok", OrderedJson()), kModelId);
    std::error_code error;
    // The error_code overload keeps a missing file from throwing while the loop waits for the
    // first bytes.
    EXPECT_TRUE(test::eventually([&] { return fs::file_size(partial, error) > 0 && !error; }, test::kPatience));
    // Finishing mid-download keeps the partial file, and its size is recorded before the next
    // start.
    auto finished = harness->finish();
    ASSERT_TRUE(is_ok(finished));
    EXPECT_EQ(finished->status, 0) << finished->error_output;
    auto const kept = fs::file_size(partial);

    auto resumed = test::HarnessSession::start(data, {}, std::chrono::seconds(60));
    ASSERT_TRUE(is_ok(resumed));
    harness.emplace(std::move(*resumed));
    ASSERT_EQ(call("download_model_link", link()).value("ok", OrderedJson()), kModelId);
    EXPECT_EQ(states_until_end().back(), "done");
    // The resumed request asks from the kept size onward: with 1048576 bytes kept, the range is
    // "bytes=1048576-".
    EXPECT_EQ(hub->server().requests().back().range, "bytes=" + std::to_string(kept) + "-");
}

} // namespace
} // namespace quelvarn::desktop
