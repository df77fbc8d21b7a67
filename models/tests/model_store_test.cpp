/*
 * Tests the models folder store, which maps model ids to weights files and their sibling paths and
 * writes and parses the JSON sidecar record beside each file. It also checks listing, reading and
 * deleting installed models, the GGUF magic check and ModelProvider. The helpers below build
 * descriptors and sidecars that the tests write into a TempDir before calling the store. Expected
 * entries are compared with descriptor_named results, so those fields must match whatever the
 * store reads back.
 */
#include <models/model_store.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <core/ids.h>
#include <core/log.h>
#include <models/catalog.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;

namespace {

// Fixed quantization and source, with a name derived from the id, so a descriptor read back from a
// sidecar can be compared field by field with a fresh call.
ModelDescriptor descriptor_named(std::string id) {
    ModelDescriptor descriptor;
    descriptor.id = id;
    descriptor.name = "Name of " + id;
    descriptor.quantization = Quantization::Q80;
    descriptor.source = ModelSource::Link;
    return descriptor;
}

// The sidecar says unverified and has no digest, so models written this way never list as
// verified; installed_at is what the ordering tests vary.
void write_sidecar_at(fs::path const& weights, ModelDescriptor descriptor, std::uint64_t installed_at) {
    write_text_file(sidecar_path(weights), sidecar_text(Sidecar{std::move(descriptor), installed_at, false, {}}));
}

// Uses EXPECT rather than ASSERT so the calling test goes on; a failed listing yields an empty id
// list.
std::vector<std::string> listed_ids(fs::path const& folder) {
    auto listed = list_installed(folder);
    EXPECT_TRUE(is_ok(listed));
    std::vector<std::string> ids;
    for (auto const& model : listed.value_or(std::vector<InstalledModel>{}))
        ids.push_back(model.descriptor.id);
    return ids;
}

} // namespace

TEST(ModelFiles, NamesComeFromTheSanitisedId) {
    struct Case {
        std::string_view id;
        std::string_view file;
    };
    // Slash, colon, space and backslash each become one underscore, and dots are kept. A non-ASCII
    // character becomes a single underscore whatever its byte count: the two-byte é gives "_", and
    // the four-byte sequence before x gives "_x".
    Case const cases[] = {
        {"a/b:c", "a_b_c.gguf"}, {"été", "_t_.gguf"},      {"Qwen3.5-4B_q4", "Qwen3.5-4B_q4.gguf"},
        {"..", "...gguf"},       {"a b\\c", "a_b_c.gguf"}, {"\xF0\x9F\x98\x80x", "_x.gguf"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(model_file_name(c.id), c.file);
        auto path = model_file_path("/models", c.id);
        ASSERT_TRUE(is_ok(path));
        EXPECT_EQ(*path, fs::path("/models") / c.file);
    }
    // The folder is not normalised or required to be absolute; only the id is checked.
    EXPECT_TRUE(is_ok(model_file_path("/models/", "m"))); // a trailing separator is the same folder
    EXPECT_TRUE(is_ok(model_file_path("/models/./", "m")));
    EXPECT_TRUE(is_ok(model_file_path("relative", "m")));
    // Ids must be 1 to 200 bytes: the empty id and 201 bytes are refused, and 200 bytes is
    // accepted.
    for (auto const& id : {std::string(), std::string(201, 'a')}) {
        auto path = model_file_path("/models", id);
        ASSERT_FALSE(path.has_value());
        EXPECT_EQ(path.error(), core::CoreError::invalid_input("invalid model id"));
    }
    EXPECT_TRUE(is_ok(model_file_path("/models", std::string(200, 'a'))));

    // Each derived path appends a suffix to the whole file name instead of replacing ".gguf". The
    // marker's suffix goes on the partial path, giving ".gguf.part.meta".
    fs::path weights = "/models/m.gguf";
    EXPECT_EQ(sidecar_path(weights), "/models/m.gguf.json");
    EXPECT_EQ(partial_path(weights), "/models/m.gguf.part");
    EXPECT_EQ(marker_path(partial_path(weights)), "/models/m.gguf.part.meta");
    EXPECT_EQ(importing_name("/models/m.gguf"), "/models/m.gguf.importing");
}

TEST(Sidecars, PrettyLayoutReadsBack) {
    auto descriptor = descriptor_named("m");
    descriptor.languages = {"en"};
    // Fields in order: descriptor, installed_at, verified, sha256.
    Sidecar sidecar{descriptor, 5, true, std::string(64, 'f')};
    auto text = sidecar_text(sidecar);
    // The layout is fixed: two-space indentation, one key per line, and an empty array written as
    // "[]".
    EXPECT_TRUE(text.starts_with("{\n  \"descriptor\": {\n    \"id\": \"m\",\n    \"name\": \"Name of m\",\n"));
    EXPECT_NE(text.find("    \"languages\": [\n      \"en\"\n    ],\n    \"use_cases\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("    \"profile\": {\n      \"thinking\": \"unknown\",\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("  },\n  \"installed_at\": 5,\n  \"verified\": true,\n  \"sha256\": \"" +
                               std::string(64, 'f') + "\"\n}"));
    // Trailing whitespace after the object is accepted, while trailing text (the first refused
    // case) is not.
    auto read = sidecar_from_text(text + " \n\t");
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(*read, sidecar);

    // Refused in turn: trailing text, no descriptor, no installed_at, no verified, a descriptor
    // without source, a negative installed_at, a numeric verified, and a duplicated key.
    std::string const refused[] = {
        text + "x",
        R"({"installed_at":1,"verified":false})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other","source":"link"},"verified":false})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other","source":"link"},"installed_at":1})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other"},"installed_at":1,"verified":false})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other","source":"link"},"installed_at":-1,"verified":false})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other","source":"link"},"installed_at":1,"verified":0})",
        R"({"descriptor":{"id":"m","name":"M","quantization":"other","source":"link"},"installed_at":1,"installed_at":2,"verified":false})",
    };
    for (auto const& bad : refused) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sidecar_from_text(bad).has_value());
    }
}

// A file whose size is not the one its record gives was cut or changed since it came, whatever vouched
// for it then: it lists as damaged and never as verified. Listing reads no file and writes no record.
TEST(ModelsFolder, AFileOfAnotherSizeThanItsRecordListsAsDamaged) {
    TempDir dir;
    struct Case {
        std::string id;
        std::optional<std::uint64_t> recorded; // none: no size recorded; no sidecar for "qwen…" and "plain"
        bool damaged;
    };
    // Every file holds 8 bytes. Recorded 9 or 7 means damaged, 8 is whole, and no recorded size
    // means nothing to compare. The catalogue entry used when there is no sidecar has a size far
    // above 8.
    Case const cases[] = {
        {"whole", 8, false},
        {"cut", 9, true},
        {"grown", 7, true},
        {"unsized", std::nullopt, false},
        {"qwen3.5-4b-q4_k_m", std::nullopt, true}, // the catalogue entry describes gigabytes
        {"plain", std::nullopt, false},
    };
    for (auto const& c : cases) {
        auto const weights = dir / (c.id + ".gguf");
        write_text_file(weights, "GGUF....");
        if (c.id == "qwen3.5-4b-q4_k_m" || c.id == "plain")
            continue;
        auto descriptor = descriptor_named(c.id);
        descriptor.file_size_bytes = c.recorded;
        descriptor.sha256 = std::string(64, 'a');
        write_text_file(sidecar_path(weights), sidecar_text(Sidecar{descriptor, 1, true, std::string(64, 'a')}));
    }
    auto listed = list_installed(dir.path());
    ASSERT_TRUE(is_ok(listed));
    ASSERT_EQ(listed->size(), std::size(cases));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto const found = std::ranges::find(*listed, c.id, [](auto const& model) { return model.descriptor.id; });
        ASSERT_NE(found, listed->end());
        EXPECT_EQ(found->damaged, c.damaged);
        // Verified needs both a sidecar that says so and a size that matches; models without a
        // sidecar are never verified.
        auto const recorded_verified = c.id != "qwen3.5-4b-q4_k_m" && c.id != "plain";
        EXPECT_EQ(found->verified, recorded_verified && !c.damaged);
        // Reading one model by id must give the same entry as the listing.
        EXPECT_EQ(*read_installed_model(dir.path(), c.id), *found);
    }
    // The record still says verified, so the listing downgraded the flag only in memory.
    auto const cut = sidecar_from_text(test::read_text_file(sidecar_path(dir / "cut.gguf")));
    ASSERT_TRUE(is_ok(cut));
    EXPECT_TRUE(cut->verified);
}

TEST(ModelsFolder, ListsSidecarsAndFallsBackWithoutThem) {
    TempDir dir;
    write_text_file(dir / "described.gguf", "GGUF....");
    write_sidecar_at(dir / "described.gguf", descriptor_named("described"), 100);
    // No sidecar and no catalogue match: the listing falls back to a descriptor built from the
    // file name and size.
    write_text_file(dir / "my-model.gguf", std::string(1000, 'x'));
    write_text_file(dir / "qwen3.5-4b-q4_k_m.gguf", "GGUF");
    write_text_file(dir / "broken.gguf", "GGUF");
    write_text_file(sidecar_path(dir / "broken.gguf"), R"({"descriptor":{"id":"b","name":"B","quantization":"other"},)"
                                                       R"("installed_at":1,"verified":true})");
    // None of these are listed: an upper-case extension, sidecars, partial downloads, markers,
    // imports in progress, a bare ".gguf" and other extensions.
    for (auto const* ignored :
         {"MODEL.GGUF", "model.gguf.json", "x.gguf.part", "x.gguf.part.meta", "y.gguf.importing", ".gguf", "notes.txt"})
        write_text_file(dir / ignored, "GGUF");

    auto listed = list_installed(dir.path());
    ASSERT_TRUE(is_ok(listed));
    // The four entries are described, my-model, the catalogue model and broken.
    ASSERT_EQ(listed->size(), 4u);
    // described is first because its installed_at of 100 is the newest; the fallback entries have
    // 0.
    auto const& described = listed->front();
    EXPECT_EQ(described.descriptor, descriptor_named("described"));
    EXPECT_EQ(described.installed_at, 100u);
    EXPECT_EQ(described.path, (dir / "described.gguf").string());

    auto find = [&](std::string_view id) {
        for (auto const& model : *listed)
            if (model.descriptor.id == id)
                return model;
        ADD_FAILURE() << "not listed: " << id;
        return InstalledModel{};
    };
    auto imported = find("my-model");
    EXPECT_EQ(imported.descriptor.name, "my-model");
    EXPECT_EQ(imported.descriptor.source, ModelSource::Imported);
    EXPECT_EQ(imported.descriptor.quantization, Quantization::Other);
    EXPECT_EQ(imported.descriptor.file_size_bytes, 1000u);
    // The fallback need is the file size plus 536870912 bytes, which here is 1000 + 536870912 =
    // 536871912.
    EXPECT_EQ(imported.descriptor.min_memory_bytes, 1000u + 536870912u);
    EXPECT_EQ(imported.descriptor.profile, ModelProfile{});
    EXPECT_EQ(imported.installed_at, 0u);
    EXPECT_FALSE(imported.verified);

    // Without a sidecar, an id found in the catalogue takes the catalogue descriptor whole.
    EXPECT_EQ(find("qwen3.5-4b-q4_k_m").descriptor, *find_catalog_entry("qwen3.5-4b-q4_k_m"));
    // A sidecar without `source` counts as missing.
    auto broken = find("broken");
    EXPECT_EQ(broken.descriptor.source, ModelSource::Imported);
    EXPECT_FALSE(broken.verified);
}

// c has installed_at 50 and the rest 10, so c comes first and the three ties keep directory
// iteration order; this needs a stable sort.
TEST(ModelsFolder, NewestFirstWithStableTies) {
    TempDir dir;
    std::vector<std::string> names = {"a", "b", "c", "d"};
    for (auto const& name : names) {
        write_text_file(dir / (name + ".gguf"), "GGUF");
        write_sidecar_at(dir / (name + ".gguf"), descriptor_named(name), name == "c" ? 50 : 10);
    }
    // Ties keep the order in which the folder lists them.
    std::vector<std::string> folder_order;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        if (entry.path().extension() == ".gguf" && entry.path().stem() != "c")
            folder_order.push_back(entry.path().stem().string());
    std::vector<std::string> want = {"c"};
    want.insert(want.end(), folder_order.begin(), folder_order.end());
    EXPECT_EQ(listed_ids(dir.path()), want);

    // Raising b to 60 puts it ahead of c's 50.
    write_sidecar_at(dir / "b.gguf", descriptor_named("b"), 60);
    EXPECT_EQ(listed_ids(dir.path()).front(), "b");
}

TEST(ModelsFolder, MissingFolderIsEmptyAndBadEntriesAreSkipped) {
    TempDir dir;
    // A folder that does not exist lists as empty, not as an error.
    EXPECT_TRUE(listed_ids(dir / "absent").empty());

    write_text_file(dir / "fine.gguf", "GGUF");
    // A dangling symlink and a directory with a .gguf name are both skipped; only the symlink's
    // warning is checked, with its path and error fields.
    fs::create_symlink(dir / "nowhere", dir / "dangling.gguf");
    fs::create_directory(dir / "x.gguf");
    core::LogCapture capture;
    EXPECT_EQ(listed_ids(dir.path()), std::vector<std::string>{"fine"});
    auto warning = capture.find("skipping unreadable model");
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, core::LogLevel::Warn);
    EXPECT_EQ(warning->target, "quelvarn_models::store");
    ASSERT_NE(warning->field("path"), nullptr);
    EXPECT_EQ(*warning->field("path"), (dir / "dangling.gguf").string());
    ASSERT_NE(warning->field("error"), nullptr);

    // A path that exists but is a regular file is an error, unlike a missing folder.
    write_text_file(dir / "file", "");
    auto not_a_folder = list_installed(dir / "file");
    ASSERT_FALSE(not_a_folder.has_value());
    EXPECT_TRUE(not_a_folder.error().text.starts_with("cannot list models: ")) << not_a_folder.error().text;
}

TEST(ModelsFolder, ReadAndDelete) {
    TempDir dir;
    auto missing = read_installed_model(dir.path(), "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), core::CoreError::not_found("model gone"));
    EXPECT_FALSE(is_model_installed(dir.path(), "gone"));
    // A directory with the weights name does not count as installed.
    fs::create_directory(dir / "folder.gguf");
    EXPECT_FALSE(is_model_installed(dir.path(), "folder"));

    // The id "a/b" sanitises to a_b.gguf, and reading returns the sidecar's own id, not the file
    // stem.
    auto weights = dir / "a_b.gguf";
    write_text_file(weights, "GGUF");
    write_sidecar_at(weights, descriptor_named("a/b"), 7);
    write_text_file(partial_path(weights), "part");
    write_text_file(marker_path(partial_path(weights)), "{}");
    EXPECT_TRUE(is_model_installed(dir.path(), "a/b"));
    auto read = read_installed_model(dir.path(), "a/b");
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(read->descriptor.id, "a/b");

    core::LogCapture capture;
    // Deleting removes only the weights and the sidecar; an unfinished download and its marker
    // stay.
    ASSERT_TRUE(is_ok(delete_model_files(dir.path(), "a/b")));
    EXPECT_FALSE(fs::exists(weights));
    EXPECT_FALSE(fs::exists(sidecar_path(weights)));
    EXPECT_TRUE(fs::exists(partial_path(weights)));
    EXPECT_TRUE(fs::exists(marker_path(partial_path(weights))));
    auto deleted = capture.find("model deleted");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->level, core::LogLevel::Info);
    EXPECT_EQ(*deleted->field("model"), "a/b");

    // A second delete finds nothing, and weights without a sidecar can still be deleted.
    EXPECT_EQ(delete_model_files(dir.path(), "a/b").error(), core::CoreError::not_found("model a/b"));
    write_text_file(dir / "lonely.gguf", "GGUF"); // no sidecar to remove
    EXPECT_TRUE(is_ok(delete_model_files(dir.path(), "lonely")));
}

TEST(ModelsFolder, WriteSidecarRecordsTheOutcome) {
    TempDir dir;
    auto weights = dir / "m.gguf";
    write_text_file(weights, "GGUF");
    auto digest = std::string(64, 'c');
    struct Case {
        Verification outcome;
        bool verified;
        std::optional<std::string> sha256;
    };
    // DigestVerified records verified with the digest, NoTrustedChecksum records the digest
    // unverified, and DigestMismatch records neither. Each case overwrites the same sidecar.
    Case const cases[] = {
        {DigestVerified{digest}, true, digest},
        {NoTrustedChecksum{digest}, false, digest},
        {DigestMismatch{"ABC", digest}, false, std::nullopt},
    };
    for (auto const& c : cases) {
        // installed_at is taken from the clock during the call, so it is at least this earlier
        // reading.
        auto before = static_cast<std::uint64_t>(core::unix_now());
        ASSERT_TRUE(is_ok(write_sidecar(weights, descriptor_named("m"), c.outcome)));
        auto sidecar = sidecar_from_text(test::read_text_file(sidecar_path(weights)));
        ASSERT_TRUE(is_ok(sidecar));
        EXPECT_EQ(sidecar->verified, c.verified);
        EXPECT_EQ(sidecar->sha256, c.sha256);
        EXPECT_GE(sidecar->installed_at, before);
        EXPECT_EQ(sidecar->descriptor, descriptor_named("m"));
    }
    // The parent folder is not created, so writing into a missing folder fails.
    auto nowhere = write_sidecar(dir / "absent" / "m.gguf", descriptor_named("m"), NoTrustedChecksum{digest});
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_TRUE(nowhere.error().text.starts_with("cannot write model metadata: ")) << nowhere.error().text;
}

TEST(ModelsFolder, MagicCheckAndProvider) {
    TempDir dir;
    struct Case {
        std::string_view name;
        std::string_view content;
        std::string_view error_suffix; // empty: accepted
    };
    // Fewer than 4 bytes is too small, and 4 or more bytes not starting with "GGUF" is refused;
    // exactly "GGUF" is enough.
    Case const cases[] = {
        {"short.gguf", "GGU", " is too small to be a GGUF file"},
        {"empty.gguf", "", " is too small to be a GGUF file"},
        {"other.gguf", "GGML and more", " is not a GGUF model file"},
        {"good.gguf", "GGUF", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / c.name;
        write_text_file(path, c.content);
        auto checked = check_gguf_magic(path);
        if (c.error_suffix.empty()) {
            EXPECT_TRUE(is_ok(checked));
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), core::CoreError::invalid_input(path.string() + std::string(c.error_suffix)));
    }
    // A file that cannot be opened is an Io error, unlike the InvalidInput errors about content.
    auto absent = check_gguf_magic(dir / "absent.gguf");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(absent.error().text.starts_with("cannot open " + (dir / "absent.gguf").string() + ": "));

    // The same refusals of an installed model's file are damage that names the model; a file that is not
    // there is no damage.
    ModelProvider provider(dir.path());
    // The four written files all list, magic failures included, because listing does not open
    // files.
    EXPECT_EQ(provider.catalog().size(), 13u);
    EXPECT_EQ(provider.installed_models().value().size(), 4u);
    EXPECT_EQ(provider.model_path("good").value(), (dir / "good.gguf").string());
    // Damage is the same InvalidInput error, marked DamagedModel and carrying the model id as a
    // field.
    auto const damaged = [&](std::string_view id, std::string_view suffix) {
        auto error = core::CoreError::invalid_input((dir / id).string() + ".gguf" + std::string(suffix));
        error.error_case = core::ErrorCase::DamagedModel;
        return std::move(error).with("model_id", std::string(id));
    };
    EXPECT_EQ(provider.model_path("other").error(), damaged("other", " is not a GGUF model file"));
    EXPECT_EQ(provider.model_path("short").error(), damaged("short", " is too small to be a GGUF file"));
    // A model that is not installed is not_found, not damage.
    EXPECT_EQ(provider.model_path("absent").error(), core::CoreError::not_found("model absent"));
}
