// Link inspection against the stand-in hub: the three requests, the hub's answers and faults, the header
// probe, and the memory and disk problems at their boundaries.

#include <models/link_inspection.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/numbers.h>
#include <hardware/machine_rules.h>
#include <test_support/digest.h>
#include <test_support/gguf_writer.h>
#include <test_support/installed_model.h>
#include <test_support/stand_in_hub.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::HubFileOptions;
using test::HubRepoOptions;
using test::StandInFault;
using test::StandInHub;

namespace {

using core::kGiB;
// Placed in a subfolder, so an inspection has to list the "sub" tree at the commit to find the
// file's size and digest.
constexpr std::string_view kFile = "sub/Model.Q4_K_M.gguf";

// A small chat-model header followed by filler up to `size` bytes.
std::string chat_model(std::size_t size, std::string architecture = "llama") {
    // The header comes from the shared test writer; only context length and architecture are set
    // here.
    test::LlamaHeader header;
    header.context_length = 512;
    header.architecture = std::move(architecture);
    auto bytes = test::llama_header(header);
    // Pads with zero bytes up to size; a header already longer than size is kept whole rather than
    // cut.
    bytes.resize(std::max(size, bytes.size()), '\0');
    return bytes;
}

// A machine with ample memory and 500 GiB of free disk, so no memory or disk problem arises unless
// a test shrinks it.
MachineFacts roomy_machine() {
    MachineFacts facts;
    facts.hardware = hardware::hypothetical_profile(64);
    facts.memory_policy = hardware::MemoryPolicy::Balanced;
    facts.free_disk_bytes = 500 * kGiB;
    return facts;
}

// Reports every architecture as supported, so architecture support adds no problem in these tests.
ArchitectureSupport known(std::string_view) {
    return ArchitectureSupport::Yes;
}

// Keeps the order of the problems, so comparisons also check which problem comes first.
std::vector<std::string_view> problem_keys(std::vector<GgufProblem> const& problems) {
    std::vector<std::string_view> keys;
    for (auto const& problem : problems)
        keys.push_back(import_problem_key(problem));
    return keys;
}

class LinkInspectionTest : public ::testing::Test {
protected:
    // Starts a fresh hub, points the client at its base URL and CA file, and publishes two files
    // on main. commit holds the commit that publish returned. HubAnswersAndFaults calls this again
    // for each case, so faults never carry over.
    void SetUp() override {
        auto started = StandInHub::start();
        ASSERT_TRUE(is_ok(started));
        hub = std::move(*started);
        options.hub_base = hub->base_url();
        options.extra_ca_file = hub->ca_file();
        model = chat_model(4096);
        commit = hub->publish("org", "repo", {{std::string(kFile), model}, {"top.gguf", chat_model(2048)}});
    }

    // Always names branch main, so every inspection has to resolve the branch to a commit itself.
    std::string link(std::string_view path = kFile, std::string_view kind = "blob") const {
        return fmt::format("{}/org/repo/{}/main/{}", hub->base_url(), kind, path);
    }

    core::Result<LinkInspection> inspect(std::string const& url, MachineFacts machine = roomy_machine()) const {
        // machine is captured by value and returned each time the inspection asks for machine
        // facts.
        return inspect_hub_link(options, url, known, [machine] { return core::Result<MachineFacts>(machine); });
    }

    // Matches the exact request path among everything the hub server recorded.
    bool requested(std::string const& path) const {
        for (auto const& request : hub->server().requests())
            if (request.path == path)
                return true;
        return false;
    }

    std::unique_ptr<StandInHub> hub;
    HubClientOptions options;
    std::string model;
    std::string commit;
};

} // namespace

TEST_F(LinkInspectionTest, PinsTheFileToTheCommitAndReadsItsHeader) {
    test::TempDir temporary;
    // TMPDIR points at an empty folder, so the check at the end can show that the header copy made
    // by the probe is removed.
    test::ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
    // Both link kinds, each with a query attached, must give the same pinned result.
    for (auto kind : {"blob", "resolve"}) {
        SCOPED_TRACE(kind);
        auto got = inspect(link(kFile, kind) + "?download=true");
        ASSERT_TRUE(is_ok(got));
        auto const& file = got->file;
        EXPECT_EQ(file.owner, "org");
        EXPECT_EQ(file.path, kFile);
        EXPECT_EQ(file.file_name, "Model.Q4_K_M.gguf");
        EXPECT_EQ(file.revision, commit);
        EXPECT_EQ(file.size_bytes, model.size());
        EXPECT_EQ(file.sha256, test::sha256_hex(model));
        EXPECT_EQ(file.license, "apache-2.0");
        // The download URL is pinned to the commit, not to main, so a later move of the branch
        // cannot change what is downloaded.
        EXPECT_EQ(file.url, hub->server().url(StandInHub::resolve_path("org", "repo", commit, kFile)));
        ASSERT_TRUE(file.inspection);
        EXPECT_EQ(file.inspection->name, "Model.Q4_K_M");
        EXPECT_EQ(file.inspection->file_size_bytes, model.size());
        EXPECT_TRUE(got->problems.empty());
        EXPECT_EQ(got->estimated_memory_bytes, file.inspection->estimated_memory_bytes);
        EXPECT_EQ(got->fit, hardware::FitVerdict::Good);
        EXPECT_TRUE(got->memory_class_gb);
    }
    EXPECT_TRUE(requested(StandInHub::tree_path("org", "repo", commit, "sub")));
    auto const requests = hub->server().requests();
    // The last request is the header probe; HTTP ranges are inclusive, so the end is one less than
    // the number of bytes asked for.
    EXPECT_EQ(requests.back().range, "bytes=0-16777215");
    EXPECT_TRUE(fs::is_empty(temporary.path())) << "the header copy was left behind";

    // The JSON keeps the file fields in this fixed order, and the inspection object has 16
    // entries.
    auto json = link_inspection_json(*inspect(link()));
    std::vector<std::string> keys;
    for (auto const& item : json["file"].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"owner", "repo", "path", "file_name", "revision", "size_bytes", "sha256",
                                              "license", "url", "inspection"}));
    EXPECT_EQ(json["file"]["inspection"].size(), 16u);
    EXPECT_EQ(json["fit"], "good");
}

TEST_F(LinkInspectionTest, AFilePublishedFromDiskIsListedAndReadFromThere) {
    test::TempDir folder;
    auto const bytes = chat_model(3072);
    test::write_text_file(folder / "model.gguf", bytes);
    // The file's bytes come from a path on disk rather than from memory; publish returns the new
    // commit, which replaces the one from SetUp.
    commit = hub->publish("org", "repo", {{std::string(kFile), {}, folder / "model.gguf"}});
    auto got = inspect(link());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->file.revision, commit);
    EXPECT_EQ(got->file.size_bytes, bytes.size());
    EXPECT_EQ(got->file.sha256, test::sha256_hex(bytes));
    ASSERT_TRUE(got->file.inspection);
    EXPECT_EQ(got->file.inspection->file_size_bytes, bytes.size());
}

TEST_F(LinkInspectionTest, AFileAtTheTopListsTheTopFolderAndAMovedBranchIsFollowed) {
    // A file at the top lists the root tree, asked for with an empty folder.
    auto got = inspect(link("top.gguf"));
    ASSERT_TRUE(is_ok(got));
    EXPECT_TRUE(requested(StandInHub::tree_path("org", "repo", commit, "")));
    // Republishing moves main; "GGUF other" is 10 bytes and has no readable header, so the
    // estimate falls back to 10 plus the allowance.
    auto const moved = hub->publish("org", "repo", {{"top.gguf", "GGUF other"}});
    auto again = inspect(link("top.gguf"));
    ASSERT_TRUE(is_ok(again));
    EXPECT_EQ(again->file.revision, moved);
    EXPECT_NE(moved, commit);
    EXPECT_EQ(again->file.inspection, std::nullopt); // not a readable header
    EXPECT_EQ(again->estimated_memory_bytes, 10 + kLinkMemoryAllowance);
}

// Each case rebuilds the hub, applies one change through arrange, and expects the inspection to
// fail with the given kind and text.
TEST_F(LinkInspectionTest, HubAnswersAndFaults) {
    struct Case {
        std::string_view name;
        std::function<void(StandInHub&, std::string const&)> arrange;
        core::ErrorKind kind;
        std::string text; // the whole text, or its start when it ends in ": "
    };
    using core::ErrorKind;
    // The first request, which reads the repo at branch main; most faults are placed here.
    auto const revision = StandInHub::revision_path("org", "repo", "main");
    // Each helper below returns an arrange step: a fixed status at a path, changed repo options,
    // changed file options, a status on the "sub" listing at the published commit, or a raw body
    // served in place of the repo answer.
    auto status = [](std::string path, int code) {
        return [path, code](StandInHub& stand_in, std::string const&) {
            stand_in.server().set_fault(path, StandInFault::answer(code));
        };
    };
    auto repo = [](std::function<void(HubRepoOptions&)> change) {
        return [change](StandInHub& stand_in, std::string const&) {
            HubRepoOptions repo_options;
            change(repo_options);
            stand_in.set_repo_options("org", "repo", repo_options);
        };
    };
    auto file = [](std::function<void(HubFileOptions&)> change) {
        return [change](StandInHub& stand_in, std::string const&) {
            HubFileOptions file_options;
            change(file_options);
            stand_in.set_file_options("org", "repo", std::string(kFile), file_options);
        };
    };
    auto tree_status = [](int code) {
        return [code](StandInHub& stand_in, std::string const& sha) {
            stand_in.server().set_fault(StandInHub::tree_path("org", "repo", sha, "sub"), StandInFault::answer(code));
        };
    };
    auto body = [revision](std::string text) {
        return [revision, text](StandInHub& stand_in, std::string const&) { stand_in.server().serve(revision, text); };
    };
    // 401, 403 and 404, including a 404 on the listing, all read as "private" InvalidInput; any
    // other status, even a 204, is a Runtime error naming it. Private or disabled wins over gated,
    // and any gated value other than false or null counts as gated. A commit id with 39 characters
    // or a non-hex character is refused, as is an oid of 63 characters.
    Case const cases[] = {
        {"401", status(revision, 401), ErrorKind::InvalidInput, "models.link.problem.private"},
        {"403", status(revision, 403), ErrorKind::InvalidInput, "models.link.problem.private"},
        {"404", status(revision, 404), ErrorKind::InvalidInput, "models.link.problem.private"},
        {"listing 404", tree_status(404), ErrorKind::InvalidInput, "models.link.problem.private"},
        {"402", status(revision, 402), ErrorKind::Runtime, "Hugging Face answered with status 402"},
        {"500", status(revision, 500), ErrorKind::Runtime, "Hugging Face answered with status 500"},
        {"204", status(revision, 204), ErrorKind::Runtime, "Hugging Face answered with status 204"},
        {"listing 503", tree_status(503), ErrorKind::Runtime, "Hugging Face answered with status 503"},
        {"private before gated", repo([](HubRepoOptions& changed) {
             changed.is_private = true;
             changed.gated = "\"auto\"";
         }),
         ErrorKind::InvalidInput, "models.link.problem.private"},
        {"disabled", repo([](HubRepoOptions& changed) { changed.disabled = true; }), ErrorKind::InvalidInput,
         "models.link.problem.private"},
        {"gated true", repo([](HubRepoOptions& changed) { changed.gated = "true"; }), ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"gated auto", repo([](HubRepoOptions& changed) { changed.gated = "\"auto\""; }), ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"gated object", repo([](HubRepoOptions& changed) { changed.gated = "{}"; }), ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"gated 0", repo([](HubRepoOptions& changed) { changed.gated = "0"; }), ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"39 hex", repo([](HubRepoOptions& changed) { changed.sha = std::string(39, 'a'); }), ErrorKind::Runtime,
         "Hugging Face returned no commit"},
        {"not hex", repo([](HubRepoOptions& changed) { changed.sha = std::string(39, 'a') + "g"; }), ErrorKind::Runtime,
         "Hugging Face returned no commit"},
        {"not listed", file([](HubFileOptions& changed) { changed.listed = false; }), ErrorKind::InvalidInput,
         "models.link.problem.missing"},
        {"without lfs", file([](HubFileOptions& changed) { changed.lfs = false; }), ErrorKind::InvalidInput,
         "models.link.problem.missing"},
        {"short oid", file([](HubFileOptions& changed) { changed.oid = std::string(63, 'a'); }), ErrorKind::Runtime,
         "Hugging Face returned no SHA-256 for the file"},
        {"not json", body("<html>"), ErrorKind::Runtime, "unreadable answer from Hugging Face: "},
        {"trailing text", body(R"({"sha":"a"} x)"), ErrorKind::Runtime, "unreadable answer from Hugging Face: "},
        {"repeated sha", body(R"({"sha":"a","sha":"b"})"), ErrorKind::Runtime, "unreadable answer from Hugging Face: "},
        {"no sha", body(R"({"private":false})"), ErrorKind::Runtime, "unreadable answer from Hugging Face: "},
        {"private a text", body(R"({"sha":"a","private":"no"})"), ErrorKind::Runtime,
         "unreadable answer from Hugging Face: "},
        {"too long", body(std::string(kHubAnswerLimit + 1, ' ')), ErrorKind::Runtime,
         "unreadable answer from Hugging Face: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing hub destroys the previous server, so each case starts from the state set up in
        // SetUp.
        SetUp();
        c.arrange(*hub, commit);
        auto got = inspect(link());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind);
        // A text ending in ": " is a prefix, because the parser's detail follows it.
        if (c.text.ends_with(": "))
            EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
        else
            EXPECT_EQ(got.error().text, c.text);
    }
}

// A gated value of null or false lets the file through, and an upper-case oid must still equal the
// lower-case hex digest.
TEST_F(LinkInspectionTest, GatedFalseOrNullPassesAndACapitalOidIsLowered) {
    HubRepoOptions repo_options;
    repo_options.gated = "null";
    hub->set_repo_options("org", "repo", repo_options);
    HubFileOptions file_options;
    file_options.oid_in_capitals = true;
    hub->set_file_options("org", "repo", std::string(kFile), file_options);
    auto got = inspect(link());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->file.sha256, test::sha256_hex(model));
    repo_options.gated = "false";
    // With no licence on the repo, the file's licence stays empty.
    repo_options.license.reset();
    hub->set_repo_options("org", "repo", repo_options);
    got = inspect(link());
    ASSERT_TRUE(is_ok(got));
    EXPECT_EQ(got->file.license, std::nullopt);
}

TEST_F(LinkInspectionTest, AnUnreachableHub) {
    auto closed = options;
    // Nothing listens on port 1, so the request fails before any answer and is classed as a
    // network error.
    closed.hub_base = "https://127.0.0.1:1";
    auto got = inspect_hub_link(closed, "https://127.0.0.1:1/org/repo/blob/main/m.gguf", known,
                                [] { return core::Result<MachineFacts>(roomy_machine()); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(core::interface_error_code(got.error()), "network");
    EXPECT_TRUE(got.error().text.starts_with("Hugging Face could not be reached: ")) << got.error().text;
}

// A failed probe leaves inspection empty, and the estimate falls back to the listed size plus the
// allowance; the inspection itself still succeeds.
TEST_F(LinkInspectionTest, TheProbeNeverFailsTheInspection) {
    auto const address = StandInHub::resolve_path("org", "repo", commit, kFile);
    hub->server().set_fault(address, StandInFault::answer(500));
    auto refused = inspect(link());
    ASSERT_TRUE(is_ok(refused));
    EXPECT_EQ(refused->file.inspection, std::nullopt);
    EXPECT_EQ(refused->estimated_memory_bytes, model.size() + kLinkMemoryAllowance);

    // A server that ignores the range sends the whole file; only its first 16 MiB are read.
    auto const big = chat_model(kHeaderProbeBytes + 1'000'000);
    commit = hub->publish("org", "repo", {{std::string(kFile), big}});
    // The server answers the ranged request with the whole file, so the client must stop reading
    // after kHeaderProbeBytes.
    hub->server().set_fault(StandInHub::resolve_path("org", "repo", commit, kFile),
                            StandInFault::of(StandInFault::Kind::IgnoreRange));
    auto whole = inspect(link());
    ASSERT_TRUE(is_ok(whole));
    ASSERT_TRUE(whole->file.inspection);
    // The reported size is the hub's listed size, not the number of bytes the probe read.
    EXPECT_EQ(whole->file.inspection->file_size_bytes, big.size());

    // A header that needs more than 16 MiB cannot be read from the probe.
    auto long_header = test::GgufWriter()
                           .text("general.architecture", "llama")
                           .text("general.description", std::string(kHeaderProbeBytes, 'x'))
                           .header();
    // The returned commit is ignored, because link() still names main, which now points at this
    // publish.
    hub->publish("org", "repo", {{std::string(kFile), long_header}});
    auto cut = inspect(link());
    ASSERT_TRUE(is_ok(cut));
    EXPECT_EQ(cut->file.inspection, std::nullopt);
    EXPECT_EQ(cut->estimated_memory_bytes, long_header.size() + kLinkMemoryAllowance);
}

// The probe is forced to fail so the memory need is exactly the file size plus the allowance, and
// the disk need is the size plus the disk headroom.
TEST_F(LinkInspectionTest, MemoryAndDiskProblemsAtTheirBoundaries) {
    hub->server().set_fault(StandInHub::resolve_path("org", "repo", commit, kFile), StandInFault::answer(500));
    auto const need = model.size() + kLinkMemoryAllowance;
    auto const disk_need = model.size() + kLinkDiskHeadroom;

    auto machine = roomy_machine();
    // Exactly equal amounts count as enough, so this call finds no problem.
    machine.hardware.total_memory_bytes = need;
    machine.free_disk_bytes = disk_need;
    auto enough = inspect(link(), machine);
    ASSERT_TRUE(is_ok(enough));
    EXPECT_TRUE(enough->problems.empty());

    machine.hardware.total_memory_bytes = need - 1;
    machine.free_disk_bytes = disk_need - 1;
    machine.memory_policy = hardware::MemoryPolicy::Safe;
    auto short_of_both = inspect(link(), machine);
    ASSERT_TRUE(is_ok(short_of_both));
    // The memory problem reports the budget under the Advanced policy, not the machine's Safe one,
    // as the memory that could be made available.
    auto const advanced = hardware::compute_memory_budget(machine.hardware, hardware::MemoryPolicy::Advanced);
    EXPECT_EQ(short_of_both->problems,
              (std::vector<GgufProblem>{gguf_problem::NotEnoughMemory{need, advanced.bytes.value_or(0)},
                                        gguf_problem::NotEnoughDisk{disk_need, disk_need - 1}}));
    EXPECT_EQ(short_of_both->fit, hardware::FitVerdict::TooLarge);
}

TEST_F(LinkInspectionTest, FileProblemsComeFirstAndAMachineFailurePasses) {
    // A bert header makes the file's own inspection report an embedding problem; free disk of zero
    // then adds a disk problem after it.
    hub->publish("org", "repo", {{std::string(kFile), chat_model(4096, "bert")}});
    auto machine = roomy_machine();
    machine.free_disk_bytes = 0;
    auto got = inspect(link(), machine);
    ASSERT_TRUE(is_ok(got));
    ASSERT_TRUE(got->file.inspection);
    EXPECT_EQ(problem_keys(got->file.inspection->problems),
              std::vector<std::string_view>{"models.import.problem.embedding"});
    EXPECT_EQ(problem_keys(got->problems),
              (std::vector<std::string_view>{"models.import.problem.embedding", "models.import.problem.disk"}));

    // A failure to read machine facts fails the whole inspection and keeps that failure's text.
    auto failed = inspect_hub_link(options, link(), known, [] {
        return core::Result<MachineFacts>(core::fail(core::CoreError::storage("cannot read the settings")));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "cannot read the settings");
}

// A catalogue entry with a main-branch URL and no digest gets its URL pinned to the current commit
// and its digest filled in from the hub's listing.
TEST_F(LinkInspectionTest, CatalogueEntriesArePinnedToTheHubsCommitAndDigest) {
    ModelDescriptor entry;
    entry.id = "catalogued";
    entry.source = ModelSource::Catalog;
    entry.file_size_bytes = model.size();
    entry.download_url = hub->server().url(StandInHub::resolve_path("org", "repo", "main", kFile));
    auto pinned = pin_to_hub_commit(options, entry);
    ASSERT_TRUE(is_ok(pinned));
    EXPECT_EQ(pinned->download_url, hub->server().url(StandInHub::resolve_path("org", "repo", commit, kFile)));
    EXPECT_EQ(pinned->sha256, test::sha256_hex(model));

    // A listed size that differs from the catalogue's size is refused, naming both sizes.
    entry.file_size_bytes = model.size() + 1;
    auto other_size = pin_to_hub_commit(options, entry);
    ASSERT_FALSE(other_size.has_value());
    EXPECT_EQ(other_size.error().text, fmt::format("the hub's copy of catalogued has {} bytes, but the catalogue "
                                                   "expects {} bytes",
                                                   model.size(), model.size() + 1));

    // Counts the requests so far, so the next check shows that an entry that already has a digest
    // is returned unchanged without asking the hub.
    auto const asked = hub->server().requests().size();
    entry.sha256 = std::string(64, 'b');
    auto own = pin_to_hub_commit(options, entry);
    ASSERT_TRUE(is_ok(own));
    EXPECT_EQ(*own, entry);
    EXPECT_EQ(hub->server().requests().size(), asked);
}
