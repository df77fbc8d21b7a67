// The model library's commands through the headless harness: the model list, verification and
// deletion with the scripted stand-in server, downloads from the local HTTPS stand-in hub, and the
// inspection and import of a GGUF file.

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <models/catalog.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <platform/process_facts.h>
#include <storage/settings.h>
#include <test_support/command_harness_client.h>
#include <test_support/digest.h>
#include <test_support/eventually.h>
#include <test_support/installed_model.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

namespace quelvarn::desktop {
namespace {

using core::Json;
using core::OrderedJson;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path fake_server() {
    auto harness = test::command_harness_program();
    EXPECT_TRUE(is_ok(harness));
    return harness->parent_path().parent_path() / "fake_llama_server" / "fake-llama-server";
}

struct ModelsHarness {
    test::TempDir dir;
    test::ScopedEnv program{"QUELVARN_LLAMA_SERVER", fake_server().c_str()};
    test::ScopedEnv script{"QUELVARN_FAKE_LLAMA_SCRIPT", "{}"};

    fs::path data() const { return dir / "data"; }
    fs::path models() const { return data() / "models"; }

    // Writes a model file with a llama header of context length 2048 into the models folder, with
    // a sidecar that records `sha256` when one is given. On failure it records the failed
    // expectation and returns an empty path, so the test carries on and reports the later checks
    // too.
    fs::path install(std::string const& id, std::optional<std::string> sha256 = std::nullopt) {
        auto header = test::llama_header({.context_length = 2048});
        auto path = test::install_model(models(), {.id = id, .sha256 = std::move(sha256)}, header);
        EXPECT_TRUE(is_ok(path));
        return path ? *path : fs::path();
    }
};

// Returns the reply's "ok" member, or a null value when the call failed or the reply holds no
// "ok". Each case also fails the current test, with the command and the whole reply in the
// message.
OrderedJson ok_of(test::HarnessSession& session, std::string_view command, Json args = Json::object()) {
    auto reply = session.call(command, std::move(args));
    EXPECT_TRUE(is_ok(reply));
    if (!reply)
        return {};
    EXPECT_TRUE(reply->contains("ok")) << command << ": " << reply->dump();
    return reply->value("ok", OrderedJson());
}

// Mirror of ok_of for the "err" member: a reply that succeeded fails the test and yields a null
// value.
OrderedJson err_of(test::HarnessSession& session, std::string_view command, Json args = Json::object()) {
    auto reply = session.call(command, std::move(args));
    EXPECT_TRUE(is_ok(reply));
    if (!reply)
        return {};
    EXPECT_TRUE(reply->contains("err")) << command << ": " << reply->dump();
    return reply->value("err", OrderedJson());
}

// Each item must hold a string "id"; nlohmann's get throws on anything else.
std::vector<std::string> ids_of(OrderedJson const& list) {
    std::vector<std::string> ids;
    for (auto const& item : list)
        ids.push_back(item["id"].get<std::string>());
    return ids;
}

TEST(ModelCommands, TheListHoldsTheCatalogueThenTheInstalledModelsOutsideIt) {
    ModelsHarness harness;
    // A directory that only carries the model suffix must not be listed, so the empty list below
    // still has exactly the catalogue's 13 entries.
    fs::create_directories(harness.models() / "x.gguf"); // a folder, not a model
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));

    auto const empty = ok_of(*session, "list_models");
    ASSERT_EQ(empty.size(), 13u);
    EXPECT_EQ(empty[0]["id"], "gemma-4-e2b-it-q4_k_m");
    std::vector<std::string> catalogue_ids;
    for (auto const& entry : models::builtin_catalog())
        catalogue_ids.push_back(entry.id);
    // The list keeps the built-in catalogue's order, not an alphabetical or size order.
    EXPECT_EQ(ids_of(empty), catalogue_ids);
    for (auto const& card : empty) {
        EXPECT_EQ(card["estimate_source"], "catalog") << card["id"];
        EXPECT_EQ(card["installed"], false);
        // With no model installed, nothing has been planned, so the memory needed is simply the
        // catalogue's minimum.
        EXPECT_EQ(card["required_bytes"], card["min_memory_bytes"]);
        EXPECT_EQ(card["requirements"]["model_memory"]["bytes"], card["min_memory_bytes"]);
        EXPECT_TRUE(card["planned_context_length"].is_null());
        EXPECT_EQ(card["loadable"], true);
    }
    auto const tiers = ok_of(*session, "get_model_recommendations");
    ASSERT_EQ(tiers.size(), 3u);
    EXPECT_EQ(tiers[0]["tier"], "fast");
    EXPECT_EQ(tiers[1]["tier"], "balanced");
    EXPECT_EQ(tiers[2]["tier"], "quality");
    EXPECT_TRUE(ok_of(*session, "list_installed_models").empty());

    // Installed after the session started, so the next list_models must read the folder again
    // rather than reuse what it read at startup.
    harness.install("tiny");
    auto const listed = ok_of(*session, "list_models");
    // 13 catalogue cards plus the installed model, which comes after them: index 13 is the first
    // card outside the catalogue.
    ASSERT_EQ(listed.size(), 14u);
    auto const& tiny = listed[13];
    EXPECT_EQ(tiny["id"], "tiny");
    EXPECT_EQ(tiny["estimate_source"], "planned");
    EXPECT_EQ(tiny["reduced_context_length"], 512);
    EXPECT_TRUE(tiny["tier"].is_null());
    EXPECT_EQ(tiny["installed"], true);
    EXPECT_EQ(tiny["recommended"], false);
    EXPECT_EQ(tiny["downloadable"], false);
    // 335,544,320 bytes is 320 × 1,048,576, that is 320 MiB.
    EXPECT_GE(tiny["required_bytes"].get<std::uint64_t>(), 335'544'320u);
    std::vector<std::string> keys;
    for (auto const& [key, value] : tiny.items())
        keys.push_back(key);
    // OrderedJson keeps insertion order, so these checks pin both the key count (39) and where
    // "fit" and "tier" fall, not just which keys are present.
    EXPECT_EQ(keys.size(), 15u + 24u);
    EXPECT_EQ(keys[15], "fit");
    EXPECT_EQ(keys.back(), "tier");
    auto const installed = ok_of(*session, "list_installed_models");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["descriptor"]["id"], "tiny");
    EXPECT_EQ(tiny["damaged"], false);

    // A file whose start was overwritten at its size no longer reads as a model: it is listed as damaged,
    // as a cut one is, since its load can only be refused so.
    auto const overwritten = harness.install("overwritten");
    {
        // Opening with in|out and without trunc rewrites the first four bytes in place, so the
        // file keeps its size and only its start changes.
        std::fstream file(overwritten, std::ios::in | std::ios::out | std::ios::binary);
        file << "GGML";
    }
    auto const cards = ok_of(*session, "list_models");
    // A projection on each card's id, so find compares ids rather than whole cards.
    auto const card = std::ranges::find(cards, OrderedJson("overwritten"), [](auto const& c) { return c["id"]; });
    ASSERT_NE(card, cards.end());
    EXPECT_EQ((*card)["damaged"], true);
    EXPECT_EQ((*card)["verified"], false);
}

TEST(ModelCommands, DeletingTheRunningModelStopsItsServerAndForgetsIt) {
    ModelsHarness harness;
    auto const weights = harness.install("m");
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    auto const loaded = ok_of(*session, "start_runtime", Json{{"modelId", "m"}});
    ASSERT_TRUE(loaded.contains("pid")) << loaded.dump();
    auto const pid = loaded["pid"].get<std::uint32_t>();
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "m");

    EXPECT_TRUE(ok_of(*session, "delete_model", Json{{"modelId", "m"}}).is_null());
    // Checked as soon as delete_model replies, so the command must have stopped the server before
    // answering, not merely asked it to stop.
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_FALSE(fs::exists(weights));
    EXPECT_FALSE(fs::exists(models::sidecar_path(weights)));
    EXPECT_TRUE(ok_of(*session, "get_settings")["selected_model_id"].is_null());
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["state"], "idle");

    // The model is already gone, so deleting it a second time must report not_found rather than
    // succeed quietly.
    auto const missing = err_of(*session, "delete_model", Json{{"modelId", "m"}});
    EXPECT_EQ(missing["code"], "not_found");
}

// The first run's last step: the model it ends with becomes the chosen one without being loaded.
TEST(ModelCommands, SelectingAnInstalledModelChoosesItWithoutLoadingIt) {
    ModelsHarness harness;
    harness.install("m");
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    EXPECT_TRUE(ok_of(*session, "select_model", Json{{"modelId", "m"}}).is_null());
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "m");
    EXPECT_EQ(ok_of(*session, "get_runtime_status")["state"], "idle");

    // Each of these ids is refused as not found: an unknown id, a relative path that would reach
    // m's file, and an empty id.
    for (auto const* other : {"absent", "../m", ""}) {
        SCOPED_TRACE(other);
        auto const refused = err_of(*session, "select_model", Json{{"modelId", other}});
        EXPECT_EQ(refused["code"], "not_found") << refused.dump();
    }
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "m");

    // A file cut since it was installed could not load: it is refused as damaged, as the load would be,
    // also when a published digest came with it.
    for (auto const& [id, digest] : {std::pair<std::string, std::optional<std::string>>{"cut", std::nullopt},
                                     {"cut-published", std::string(64, 'a')}}) {
        SCOPED_TRACE(id);
        auto const cut = harness.install(id, digest);
        auto const size = fs::file_size(cut);
        // Cutting one byte makes the size differ from the one recorded at install; for example,
        // 1000 bytes recorded and 999 found gives "has 999 bytes, but it had 1000".
        fs::resize_file(cut, size - 1);
        auto const damaged = err_of(*session, "select_model", Json{{"modelId", id}});
        EXPECT_EQ(damaged["code"], "model_damaged") << damaged.dump();
        EXPECT_EQ(damaged["message"], fmt::format("invalid input: the file of {} has {} bytes, but it had {} when it "
                                                  "was installed: it is incomplete or damaged",
                                                  id, size - 1, size));
    }
    // Neither the unknown ids nor the damaged files may have replaced the earlier selection.
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], "m");
}

TEST(ModelCommands, VerifyingAChangedFileAnswersAMismatchAndKeepsIt) {
    ModelsHarness harness;
    auto const weights = harness.install("m");
    // The digest of the file as first written; value() throws if hashing fails.
    auto const digest = models::sha256_file(weights).value();
    // Reinstalling m records that digest in its sidecar; the test relies on install writing the
    // same bytes for the same id and header.
    harness.install("m", digest);
    {
        // Appending changes both the size and the hash, yet verify_model is expected to answer a
        // hash mismatch, not a refusal.
        std::ofstream appended(weights, std::ios::app | std::ios::binary);
        appended << "changed";
    }
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    auto const answer = ok_of(*session, "verify_model", Json{{"modelId", "m"}});
    EXPECT_EQ(answer["result"], "mismatch");
    EXPECT_EQ(answer["expected"], digest);
    EXPECT_EQ(answer["actual"], models::sha256_file(weights).value());
    // A mismatch only reports: the file stays on disk and the model is marked unverified.
    EXPECT_TRUE(fs::exists(weights));
    auto const installed = ok_of(*session, "list_installed_models");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["verified"], false);
}

// A catalogue entry published on the stand-in hub at its own address, listed with the catalogue's size
// (its gigabytes are not served) and its body's real digest.
struct HubHarness : ModelsHarness {
    // value() throws if the hub cannot start, which fails the test while the harness is being
    // built. The members after it rely on the hub already being up, which holds because members
    // are set up in declaration order.
    std::unique_ptr<test::StandInHub> stand_in = std::move(test::StandInHub::start()).value();
    test::HttpsStandIn* hub = &stand_in->server();
    test::ScopedEnv hub_url{"QUELVARN_HUB_URL", hub->base_url().c_str()};
    test::ScopedEnv ca_file{"QUELVARN_CA_FILE", hub->ca_file().c_str()};
    // 3 × 1,048,576 + 5 = 3,145,733 bytes: far smaller than the catalogue's size, and not a whole
    // number of MiB.
    std::string body = test::padded_llama_header(3 * 1024 * 1024 + 5);
    std::string id = "qwen3.5-4b-q4_k_m";
    std::string commit;

    // Listed with its real size instead when `catalogue_size` is false.
    explicit HubHarness(bool catalogue_size = true) {
        // Runs after all member initialisers, so the hub and body exist. The commit returned by
        // publish_at is what pinned_path later puts into the address.
        auto const entry = *models::find_catalog_entry(id);
        commit = stand_in->publish_at(*entry.download_url, body,
                                      catalogue_size ? entry.file_size_bytes : std::optional<std::uint64_t>());
    }

    // The address the download asks for once the entry is pinned.
    std::string pinned_path() const {
        auto const url = *models::find_catalog_entry(id)->download_url;
        auto path = url.substr(url.find("/", std::string_view("https://").size()));
        return path.replace(path.find("/resolve/main/"), 14, "/resolve/" + commit + "/");
    }
};

// Lines without an event (command replies) and events of other models are skipped. Runs of
// "downloading" progress events collapse into one, so queued, downloading, downloading, verifying
// reads as queued, downloading, verifying; other repeated states are kept.
std::vector<std::string> states_of(std::vector<OrderedJson> const& lines, std::string_view id) {
    std::vector<std::string> states;
    for (auto const& line : lines) {
        if (line.value("event", "") != "models://download" || line["payload"]["model_id"] != id)
            continue;
        auto state = line["payload"]["state"].get<std::string>();
        if (states.empty() || state != "downloading" || states.back() != "downloading")
            states.push_back(state);
    }
    return states;
}

// Whether a job of this model ended among the lines from `from` on.
bool ended(test::HarnessSession& session, std::string_view id, std::size_t from) {
    // `from` lets a caller skip an earlier job's terminal event when waiting for a later job of
    // the same model.
    auto const& lines = session.lines();
    auto const states = states_of({lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()}, id);
    // Only done, cancelled or failed count as an end; the session's last state for the model
    // decides.
    return !states.empty() && (states.back() == "done" || states.back() == "cancelled" || states.back() == "failed");
}

// Reads one event at a time until the job ends, the read fails, or kPatience has passed. The
// deadline is only checked between reads, and the function returns silently either way, leaving
// the outcome to the assertions that follow.
void wait_for_end(test::HarnessSession& session, std::string_view id, std::size_t from = 0) {
    auto const deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (!ended(session, id, from) && std::chrono::steady_clock::now() < deadline) {
        auto next = session.read_until([](OrderedJson const& reply) { return reply.contains("event"); });
        if (!next)
            break;
    }
}

TEST(ModelCommands, ACatalogueDownloadIsPinnedToTheHubsCommitVerifiedAndThenInstalled) {
    HubHarness harness;
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    auto const& id = harness.id;
    EXPECT_TRUE(ok_of(*session, "download_model", Json{{"modelId", id}}).is_null());
    wait_for_end(*session, id);
    EXPECT_EQ(states_of(session->lines(), id),
              (std::vector<std::string>{"queued", "downloading", "verifying", "done"}));
    auto const sidecar = models::sidecar_from_text(test::read_text_file(harness.models() / (id + ".gguf.json")));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_EQ(sidecar->verified, true);
    EXPECT_EQ(sidecar->sha256, test::sha256_hex(harness.body));
    // The stored address is the pinned one, with the hub's commit in place of "main", and the file
    // was fetched from that same address last.
    EXPECT_EQ(sidecar->descriptor.download_url, harness.hub->url(harness.pinned_path()));
    EXPECT_EQ(harness.hub->requests().back().path, harness.pinned_path());
    // It records the size it arrived with (the catalogue lists gigabytes), so it is not taken for damaged.
    EXPECT_EQ(sidecar->descriptor.file_size_bytes, harness.body.size());

    // With no model chosen yet, the downloaded one becomes the chosen one, so the chat offers to load it.
    EXPECT_EQ(ok_of(*session, "get_settings")["selected_model_id"], id);

    // Once the model is installed, downloading it again is refused by id.
    auto const again = err_of(*session, "download_model", Json{{"modelId", id}});
    EXPECT_EQ(again["message"], "invalid input: " + id + " is already installed");
    auto const unknown = err_of(*session, "download_model", Json{{"modelId", "no-such"}});
    // The exact compact text pins both the error code and the wording, including the key order.
    EXPECT_EQ(core::dump_compact(unknown), R"({"code":"not_found","message":"not found: model no-such"})");
    // A finished download leaves no partial behind.
    EXPECT_TRUE(ok_of(*session, "get_partial_download", Json{{"modelId", id}}).is_null());

    // Cut after its download, it is damaged wherever it is shown or chosen, its published digest
    // notwithstanding, and no longer verified.
    auto card_of = [&] {
        for (auto const& card : ok_of(*session, "list_models"))
            if (card["id"] == id)
                return card;
        return OrderedJson();
    };
    EXPECT_EQ(card_of()["damaged"], false);
    EXPECT_EQ(card_of()["verified"], true);
    // Cutting the installed file by one byte must turn both the card and the installed entry to
    // damaged and unverified. Selecting it is refused with the same message as for a model
    // installed by hand.
    fs::resize_file(harness.models() / (id + ".gguf"), harness.body.size() - 1);
    auto const card = card_of();
    EXPECT_EQ(card["damaged"], true);
    EXPECT_EQ(card["verified"], false);
    auto const installed = ok_of(*session, "list_installed_models");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["damaged"], true);
    EXPECT_EQ(installed[0]["verified"], false);
    auto const refused = err_of(*session, "select_model", Json{{"modelId", id}});
    EXPECT_EQ(refused["code"], "model_damaged") << refused.dump();
    EXPECT_EQ(refused["message"], fmt::format("invalid input: the file of {} has {} bytes, but it had {} when it was "
                                              "installed: it is incomplete or damaged",
                                              id, harness.body.size() - 1, harness.body.size()));
}

// Nothing listens on port 1 of the loopback address: the hub, the downloads and the update server are
// all out of reach, and each failure says so with the network code.
TEST(ModelCommands, UnreachableServersAreNetworkFailures) {
    ModelsHarness harness;
    test::ScopedEnv hub_url{"QUELVARN_HUB_URL", "https://127.0.0.1:1"};
    test::ScopedEnv update_url{"QUELVARN_UPDATE_URL", "https://127.0.0.1:1/latest.json"};
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));

    // Beside the code, the reason and the host that the page words the cause with.
    auto const refused = std::string(R"({"reason":"refused","host":"127.0.0.1"})");
    // Both the update check and the link inspection go to the unreachable address and must fail
    // with the same fields.
    auto const update = err_of(*session, "check_for_update");
    EXPECT_EQ(update["code"], "network") << update.dump();
    EXPECT_EQ(update["fields"].dump(), refused) << update.dump();
    auto const link =
        err_of(*session, "inspect_model_link", Json{{"url", "https://127.0.0.1:1/org/repo/blob/main/m.gguf"}});
    EXPECT_EQ(link["code"], "network") << link.dump();
    EXPECT_EQ(link["fields"].dump(), refused) << link.dump();

    auto const id = std::string("qwen3.5-4b-q4_k_m");
    // download_model replies ok at once, and the failure only comes later as a download event.
    EXPECT_TRUE(ok_of(*session, "download_model", Json{{"modelId", id}}).is_null());
    wait_for_end(*session, id);
    // The job fails before it is ever queued or downloading, so the only state seen is "failed".
    EXPECT_EQ(states_of(session->lines(), id), std::vector<std::string>{"failed"});
    for (auto const& line : session->lines()) {
        // Every download event seen carries the network code and fields, not just the last one.
        if (line.value("event", "") == "models://download") {
            EXPECT_EQ(line["payload"]["code"], "network") << line.dump();
            EXPECT_EQ(line["payload"]["fields"].dump(), refused) << line.dump();
        }
    }
    // A failed download must not become the selected model.
    EXPECT_TRUE(ok_of(*session, "get_settings")["selected_model_id"].is_null());
}

TEST(ModelCommands, ACatalogueFileOfAnotherSizeOnTheHubIsRefusedBeforeAnythingIsWritten) {
    // Published with its real size, so the hub's size differs from the catalogue's and the
    // download must be refused.
    HubHarness harness(false);
    auto const entry = *models::find_catalog_entry(harness.id);
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    EXPECT_TRUE(ok_of(*session, "download_model", Json{{"modelId", harness.id}}).is_null());
    wait_for_end(*session, harness.id);
    EXPECT_EQ(states_of(session->lines(), harness.id), std::vector<std::string>{"failed"});
    OrderedJson failed;
    // Keeps the last download event's payload, which is the failure.
    for (auto const& line : session->lines())
        if (line.value("event", "") == "models://download")
            failed = line["payload"];
    EXPECT_EQ(failed["message"], fmt::format("invalid input: the hub's copy of {} has {} bytes, but the catalogue "
                                             "expects {} bytes",
                                             harness.id, harness.body.size(), *entry.file_size_bytes));
    // The models folder may not even have been created; either way no file was written.
    EXPECT_TRUE(!fs::exists(harness.models()) || fs::is_empty(harness.models()));
    // No request went to a "/resolve/" address, so the size mismatch is found from the other hub
    // requests before the file itself is fetched.
    for (auto const& request : harness.hub->requests())
        EXPECT_EQ(request.path.find("/resolve/"), std::string::npos) << request.path;
}

TEST(ModelCommands, AThrottledDownloadIsRefusedTwiceCancelledOfferedAndResumed) {
    HubHarness harness;
    auto const id = harness.id;
    // Slows down only the pinned file address, so the download is still running while the refusals
    // below are tried.
    harness.hub->set_fault(harness.pinned_path(),
                           test::StandInFault::of(test::StandInFault::Kind::Throttle, 1'000'000, 1));
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    // A null "restart" argument is accepted and acts as a normal start.
    EXPECT_TRUE(ok_of(*session, "download_model", Json{{"modelId", id}, {"restart", nullptr}}).is_null());
    // Waits for the first progress event so that the job is certainly running before the refusals
    // are checked.
    ASSERT_TRUE(is_ok(session->read_until([&](OrderedJson const& line) {
        return line.value("event", "") == "models://download" && line["payload"]["state"] == "downloading";
    })));
    EXPECT_EQ(err_of(*session, "download_model", Json{{"modelId", id}})["message"],
              "invalid input: " + id + " is already downloading");
    EXPECT_EQ(err_of(*session, "discard_partial_download", Json{{"modelId", id}})["message"],
              "invalid input: " + id + " is still downloading; stop the download first");
    EXPECT_TRUE(ok_of(*session, "cancel_download", Json{{"modelId", id}}).is_null());
    wait_for_end(*session, id);
    EXPECT_EQ(states_of(session->lines(), id).back(), "cancelled");
    OrderedJson partial;
    // Retries until cancellation has left a partial on disk, since it may appear after the
    // cancelled event.
    EXPECT_TRUE(test::eventually(
        [&] {
            return !(partial = ok_of(*session, "get_partial_download", Json{{"modelId", id}})).is_null();
        },
        test::kPatience));
    ASSERT_TRUE(partial.is_object()) << partial.dump();
    EXPECT_EQ(partial["model_id"], id);
    // received_bytes matches the .part file's size on disk, and total_bytes is the hub's size, not
    // the catalogue's.
    EXPECT_EQ(partial["received_bytes"], fs::file_size(harness.models() / (id + ".gguf.part")));
    EXPECT_EQ(partial["total_bytes"], harness.body.size());

    auto const received = partial["received_bytes"].get<std::uint64_t>();
    // The index of the first line of the resumed job, so waiting and state checks ignore the
    // cancelled job's lines.
    auto const before = session->lines().size();
    // The job leaves the registry just after its terminal event; until then a new start is refused.
    OrderedJson resumed;
    EXPECT_TRUE(test::eventually(
        [&] {
            // A failed call gives an empty value here, so the loop keeps trying until the
            // deadline.
            resumed = session->call("download_model", Json{{"modelId", id}}).value_or(OrderedJson());
            return !resumed.contains("err") ||
                   resumed["err"]["message"] != "invalid input: " + id + " is already downloading";
        },
        test::kPatience));
    ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
    wait_for_end(*session, id, before);
    auto const after =
        states_of({session->lines().begin() + static_cast<std::ptrdiff_t>(before), session->lines().end()}, id);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "done");
    // The resume asks only for the rest: with 65,536 bytes kept, the last request's Range is
    // "bytes=65536-".
    EXPECT_EQ(harness.hub->requests().back().range, "bytes=" + std::to_string(received) + "-");
}

TEST(ModelCommands, DiscardingAPartialRemovesBothFiles) {
    ModelsHarness harness;
    fs::create_directories(harness.models());
    // A partial made by hand: three received bytes and a meta file that declares 9 in total.
    test::write_text_file(harness.models() / "m.gguf.part", "abc");
    test::write_text_file(harness.models() / "m.gguf.part.meta",
                          R"({"url":"https://x.example/m.gguf","total_bytes":9,"sha256":null,"started_at":7})");
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));
    // received_bytes comes from the .part file's size (3), while total_bytes and started_at come
    // from the meta file; its url and sha256 are not returned.
    EXPECT_EQ(core::dump_compact(ok_of(*session, "get_partial_download", Json{{"modelId", "m"}})),
              R"({"model_id":"m","received_bytes":3,"total_bytes":9,"started_at":7})");
    EXPECT_TRUE(ok_of(*session, "discard_partial_download", Json{{"modelId", "m"}}).is_null());
    EXPECT_FALSE(fs::exists(harness.models() / "m.gguf.part"));
    EXPECT_FALSE(fs::exists(harness.models() / "m.gguf.part.meta"));
    // With no job running for m, cancelling is not_found rather than a silent success.
    EXPECT_EQ(err_of(*session, "cancel_download", Json{{"modelId", "m"}})["message"], "not found: no download of m");
}

TEST(ModelCommands, AGgufFileIsInspectedThenImportedWithProgress) {
    ModelsHarness harness;
    auto const source = harness.dir / "Llama-3.2-3B-Instruct-Q4_K_M.gguf";
    // The source lives outside the models folder; its file name is what the imported id is derived
    // from.
    test::write_text_file(source, test::llama_file({.context_length = 2048}));
    auto session = test::HarnessSession::start(harness.data());
    ASSERT_TRUE(is_ok(session));

    auto const inspected = ok_of(*session, "inspect_gguf_file", Json{{"path", source.string()}});
    std::vector<std::string> keys;
    for (auto const& [key, value] : inspected.items())
        keys.push_back(key);
    // OrderedJson keeps insertion order, so this pins both the set of keys and their order.
    EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "file_size_bytes", "name", "architecture", "size_label",
                                              "quantization", "quantization_label", "context_length", "license",
                                              "organization", "languages", "has_chat_template", "thinking", "sampling",
                                              "estimated_memory_bytes", "problems", "fit", "memory_class_gb",
                                              "free_disk_bytes"}));
    EXPECT_EQ(inspected["architecture"], "llama");
    EXPECT_TRUE(inspected["problems"].empty()) << inspected.dump();
    // A path of only spaces counts as empty.
    EXPECT_EQ(err_of(*session, "inspect_gguf_file", Json{{"path", "  "}})["message"],
              "invalid input: the path must not be empty");

    auto const imported = ok_of(*session, "import_gguf_model", Json{{"path", source.string()}});
    // The id is "imported-" plus the file's stem, lowercased, with dots and underscores turned
    // into hyphens: "Llama-3.2-3B-Instruct-Q4_K_M" gives "llama-3-2-3b-instruct-q4-k-m".
    EXPECT_EQ(imported["descriptor"]["id"], "imported-llama-3-2-3b-instruct-q4-k-m");
    // An import has no published digest, so it stays unverified even though its own digest is
    // recorded below.
    EXPECT_EQ(imported["verified"], false);
    auto const target = harness.models() / "imported-llama-3-2-3b-instruct-q4-k-m.gguf";
    auto const sidecar = models::sidecar_from_text(test::read_text_file(models::sidecar_path(target)));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_EQ(sidecar->sha256, models::sha256_file(source).value());
    std::vector<std::string> progress;
    for (auto const& line : session->lines())
        if (line.value("event", "") == "models://import")
            progress.push_back(core::dump_compact(line["payload"]));
    auto const total = std::to_string(fs::file_size(source));
    ASSERT_FALSE(progress.empty());
    // Progress starts at zero copied bytes and ends at the source's full size, with total_bytes
    // the same in every event.
    EXPECT_EQ(progress.front(), R"({"copied_bytes":0,"total_bytes":)" + total + "}");
    EXPECT_EQ(progress.back(), R"({"copied_bytes":)" + total + R"(,"total_bytes":)" + total + "}");

    // A second import of the same file is refused because the id derived from its name is taken.
    auto const twice = err_of(*session, "import_gguf_model", Json{{"path", source.string()}});
    EXPECT_EQ(twice["message"],
              "invalid input: a model named imported-llama-3-2-3b-instruct-q4-k-m is already imported");
    // With no import running, cancelling is refused, and the message names the job id "__import".
    EXPECT_EQ(err_of(*session, "cancel_import")["message"], "not found: no download of __import");
    // No temporary ".importing" file may be left in the models folder.
    for (auto const& entry : fs::directory_iterator(harness.models()))
        EXPECT_FALSE(entry.path().string().ends_with(".importing")) << entry.path();
}

} // namespace
} // namespace quelvarn::desktop
