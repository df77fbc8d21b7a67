/*
 * Tests the import of a local GGUF file into a models folder. The file is checked first: its
 * header, its kind, its architecture and the free space. It is then copied into a flock-locked
 * ".importing" file while being hashed and reported on. A sidecar record is written, and the copy
 * is renamed to an id slugged from the file name. The fixture gives each test a fresh temporary
 * models folder and a cancel flag that stays false. The helpers build small GGUF files padded with
 * filler weights. Later tests cover start-up removal of abandoned copies, the progress throttle,
 * the registry-guarded window import and the download registry.
 */
#include <models/model_import.h>

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <core/fd.h>
#include <core/log.h>
#include <models/checksum.h>
#include <models/model_store.h>
#include <test_support/gguf_writer.h>
#include <test_support/small_tmpfs.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::GgufWriter;

namespace {

// The id expected from the first test's file name: the stem lowercased, each run of dots and
// underscores turned into a hyphen, and "imported-" put in front.
constexpr std::string_view kImportedId = "imported-llama-3-2-3b-instruct-q4-k-m";

// Accepts every architecture name, so tests reach the checks that come after the architecture
// check.
ArchitectureCheck supported() {
    return [](std::string_view) { return ArchitectureSupport::Yes; };
}

// Reports 2^40 bytes free for any path, so the free-space check never refuses.
FreeSpaceQuery plenty() {
    return [](fs::path const&) { return std::optional<std::uint64_t>(1ull << 40); };
}

// A header that imports as a chat model. The "bare" case below leaves out the chat template and is
// refused with no_template, so the template key matters here.
GgufWriter chat_model() {
    GgufWriter writer;
    writer.text("general.architecture", "llama")
        .text("general.name", "Llama 3.2 3B Instruct")
        .u32("general.file_type", 15)
        .text("tokenizer.chat_template", "{{ messages }}");
    return writer;
}

// A header and one tensor whose data is `padding` bytes of weights.
fs::path write_model(fs::path const& path, GgufWriter const& writer, std::size_t padding = 3 * 1024 * 1024) {
    // The header is first built for size 0 only to measure its length. The outer call is then
    // given that length plus padding, the size the finished file will have.
    std::string bytes = writer.header_for_file(writer.header_for_file(0).size() + padding);
    bytes.append(padding, '\x5a');
    test::write_binary_file(path, bytes);
    return path;
}

// Names are sorted so that comparisons do not depend on directory order. The error_code overload
// makes a missing folder yield an empty list instead of throwing.
std::vector<std::string> folder_entries(fs::path const& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(models); }

    // Runs import_gguf_file on the fixture's folder with the never-set cancel flag. By default it
    // has no progress callback, accepts any architecture and reports plenty of free space.
    core::Result<InstalledModel> import(fs::path const& path, ImportProgressReporter const& progress = {},
                                        ArchitectureCheck const& check = supported(),
                                        FreeSpaceQuery const& free = plenty()) {
        return import_gguf_file(models, path, check, never, progress, free);
    }

    test::TempDir dir;
    // Declared after dir, which it depends on: members are initialised in declaration order, so
    // moving it above dir would read an unconstructed TempDir.
    fs::path models = dir / "models";
    // Passed as the cancel flag; it stays false, so these imports stop only on errors.
    std::atomic<bool> never{false};
};

} // namespace

TEST_F(ImportTest, CopiesHashesAndInstallsUnderTheSluggedName) {
    core::LogCapture logs;
    auto source = write_model(dir / "Llama-3.2-3B-Instruct-Q4_K_M.gguf", chat_model(), 20 * 1024 * 1024);
    auto const total = fs::file_size(source);
    std::vector<ImportProgress> reports;
    // Records every report that reaches the callback, in order.
    auto imported = import(source, [&](ImportProgress const& progress) { reports.push_back(progress); });
    ASSERT_TRUE(is_ok(imported));
    EXPECT_EQ(imported->descriptor.id, kImportedId);
    EXPECT_EQ(imported->descriptor.source, ModelSource::Imported);
    EXPECT_EQ(imported->descriptor.name, "Llama 3.2 3B Instruct");
    // An imported model has no published checksum to compare against, so it is never marked
    // verified.
    EXPECT_FALSE(imported->verified);
    EXPECT_EQ(imported->path, (models / (std::string(kImportedId) + ".gguf")).string());
    EXPECT_EQ(test::read_text_file(imported->path), test::read_text_file(source));
    // The record beside the model holds the digest taken during the copy, which must equal the
    // source file's own digest.
    auto sidecar = sidecar_from_text(test::read_text_file(sidecar_path(imported->path)));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_EQ(sidecar->sha256, sha256_file(source).value());
    // Only the model and its record remain; no ".importing" copy is left behind.
    EXPECT_EQ(folder_entries(models),
              (std::vector<std::string>{std::string(kImportedId) + ".gguf", std::string(kImportedId) + ".gguf.json"}));
    ASSERT_EQ(reports.size(), 4u); // 0, then 8, 8 and the last bytes of one 8 MiB buffer each
    EXPECT_EQ(reports.front(), (ImportProgress{0, total}));
    EXPECT_EQ(reports.back(), (ImportProgress{total, total}));
    auto line = logs.find("GGUF model imported");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line->field("model"), kImportedId);

    // The same file slugs to the same id. A second import is refused as InvalidInput, and the
    // folder still holds just the two files.
    auto again = import(source);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "a model named imported-llama-3-2-3b-instruct-q4-k-m is already imported");
    EXPECT_EQ(again.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(folder_entries(models).size(), 2u);
}

TEST_F(ImportTest, AFileFlushedToTheDiskWhileItIsCopiedArrivesWhole) {
    // Past the size at which the copy is flushed beside the writing, and not a whole number of buffers;
    // the weights are a hole, so the source costs no disk.
    auto source = write_model(dir / "big.gguf", chat_model(), 0);
    fs::resize_file(source, 200 * 1024 * 1024 + 12'345);
    auto imported = import(source);
    ASSERT_TRUE(is_ok(imported));
    // Size and digest together show that the final partial buffer and the flushed middle were not
    // lost.
    EXPECT_EQ(fs::file_size(imported->path), fs::file_size(source));
    auto const digest = sha256_file(source).value();
    EXPECT_EQ(sha256_file(imported->path).value(), digest);
    auto sidecar = sidecar_from_text(test::read_text_file(sidecar_path(imported->path)));
    ASSERT_TRUE(is_ok(sidecar));
    EXPECT_EQ(sidecar->sha256, digest);
}

TEST_F(ImportTest, FilesWithAProblemAreRefusedBeforeAnythingIsCopied) {
    auto no_template = GgufWriter();
    no_template.text("general.architecture", "llama");
    auto embedding = chat_model();
    embedding.u32("llama.pooling_type", 1);
    auto split = chat_model();
    split.u32("split.count", 2);
    struct Case {
        std::string file_name;
        GgufWriter writer;
        ArchitectureSupport support;
        std::string_view want;
    };
    // The "mmproj" file uses the plain chat header, so its file name alone leads to the vision
    // projector refusal.
    Case const cases[] = {
        {"mmproj-vision.gguf", chat_model(), ArchitectureSupport::Yes, "models.import.problem.vision_projector"},
        {"embed.gguf", embedding, ArchitectureSupport::Yes, "models.import.problem.embedding"},
        {"split.gguf", split, ArchitectureSupport::Yes, "models.import.problem.split"},
        {"unknown.gguf", chat_model(), ArchitectureSupport::No, "models.import.problem.architecture"},
        {"bare.gguf", no_template, ArchitectureSupport::Yes, "models.import.problem.no_template"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file_name);
        auto source = write_model(dir / c.file_name, c.writer, 16);
        // The check returns the case's support value, so only "unknown.gguf" fails on
        // architecture.
        auto refused = import(source, {}, [&](std::string_view) { return c.support; });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, core::ErrorKind::Unsupported);
        EXPECT_EQ(refused.error().text, c.want);
        // Each refusal happens before a copy or record is created.
        EXPECT_TRUE(folder_entries(models).empty());
    }

    // A vocabulary holds no model, and a table the server refuses is named with what is wrong in it.
    test::write_binary_file(dir / "vocabulary.gguf", chat_model().header());
    // A header that announces one tensor, followed by a tensor entry with five dimensions and 64
    // zero bytes.
    auto const five_dimensions = chat_model().tensor_count(1).header() +
                                 test::gguf_tensor_entry("a", {1, 1, 1, 1, 1}, 0, 0) + std::string(64, '\0');
    test::write_binary_file(dir / "damaged.gguf", five_dimensions);
    for (auto const& [file_name, want] : {
             std::pair{"vocabulary.gguf", "models.import.problem.no_tensors"},
             std::pair{"damaged.gguf", "models.import.problem.tensor_dimensions: tensor 0 has 5 dimensions, and the "
                                       "inference runtime accepts at most 4"},
         }) {
        SCOPED_TRACE(file_name);
        auto refused = import(dir / file_name);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), core::CoreError::unsupported(want));
        EXPECT_TRUE(folder_entries(models).empty());
    }

    // A cut-off copy is refused with its figures.
    auto whole = chat_model().tensor("a", {64}, test::GgmlType::F32, std::string(256, '\1')).bytes();
    auto const cut = whole.size() - 100;
    test::write_binary_file(dir / "cut.gguf", whole.substr(0, cut));
    auto refused = import(dir / "cut.gguf");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), core::CoreError::unsupported(
                                   fmt::format("models.import.problem.incomplete: the file ends at {} bytes, but "
                                               "its tensor data needs {}: it is incomplete or damaged",
                                               cut, whole.size())));
    EXPECT_TRUE(folder_entries(models).empty());
}

TEST_F(ImportTest, BadInputLeavesTheFolderAsItWas) {
    // An existing file must survive every refusal below untouched.
    test::write_text_file(models / "kept.gguf", "GGUF already here");
    fs::create_directories(dir / "a-folder.gguf");
    test::write_text_file(dir / "text.gguf", "just some text");
    test::write_text_file(dir / "tiny.gguf", "GGU");
    // The three-byte file is refused as too small. These ten bytes pass that check but end inside
    // the header, and that message names no path.
    test::write_binary_file(dir / "cut.gguf", chat_model().header().substr(0, 10));
    struct Case {
        fs::path path;
        core::ErrorKind kind;
        std::string want;
    };
    Case const cases[] = {
        {dir / "a-folder.gguf", core::ErrorKind::NotFound, (dir / "a-folder.gguf").string() + " is not a file"},
        {dir / "absent.gguf", core::ErrorKind::NotFound, (dir / "absent.gguf").string() + " is not a file"},
        {dir / "text.gguf", core::ErrorKind::InvalidInput, (dir / "text.gguf").string() + " is not a GGUF model file"},
        {dir / "tiny.gguf", core::ErrorKind::InvalidInput,
         (dir / "tiny.gguf").string() + " is too small to be a GGUF file"},
        {dir / "cut.gguf", core::ErrorKind::InvalidInput, "truncated GGUF header"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto refused = import(c.path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().text, c.want);
        EXPECT_EQ(folder_entries(models), (std::vector<std::string>{"kept.gguf"}));
    }
}

TEST_F(ImportTest, ASymbolOnlyStemBecomesImportedModel) {
    // The stem "@@@" has no letters or digits, so the slug falls back to "imported-model".
    auto imported = import(write_model(dir / "@@@.gguf", chat_model(), 16));
    ASSERT_TRUE(is_ok(imported));
    EXPECT_EQ(imported->descriptor.id, "imported-model");
}

TEST_F(ImportTest, TooLittleDiskIsToldInMegabytes) {
    auto source = write_model(dir / "big.gguf", chat_model(), 16);
    // Growing to 4 GiB makes a sparse file, and only the header is read before the refusal.
    fs::resize_file(source, 4ull << 30); // sparse: only the header is read
    auto refused =
        import(source, {}, supported(), [](fs::path const&) { return std::optional<std::uint64_t>(500ull << 20); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Unsupported);
    // The query reports 500 << 20 bytes and the message prints 500 MB, so these megabytes are
    // 2^20-byte units. The 4 GiB source asks for 5120 of them.
    EXPECT_EQ(refused.error().text, "models.import.problem.disk: 500 MB free, 5120 MB needed");
    EXPECT_TRUE(folder_entries(models).empty());
}

TEST_F(ImportTest, ACancelStopsBeforeTheNextReadAndLeavesNothing) {
    std::atomic<bool> cancel{false};
    auto source = write_model(dir / "m.gguf", chat_model(), 20 * 1024 * 1024);
    int reports = 0;
    auto cancelled = import_gguf_file(
        models, source, supported(), cancel, [&](ImportProgress const&) { cancel = ++reports == 2; }, plenty());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().text, "the import was cancelled");
    EXPECT_EQ(cancelled.error().kind, core::ErrorKind::Runtime);
    EXPECT_EQ(reports, 2);
    EXPECT_TRUE(folder_entries(models).empty());
}

TEST_F(ImportTest, ASourceThatGrowsWhileCopiedLeavesNeitherFile) {
    auto source = write_model(dir / "m.gguf", chat_model(), 1000);
    auto const size = fs::file_size(source);
    bool grown = false;
    // On the first report the callback appends four bytes to the source. The copy then reads size
    // + 4 bytes against the size it started with, and both numbers appear in the message.
    auto changed = import(source, [&](ImportProgress const&) {
        if (!std::exchange(grown, true)) {
            auto fd = core::open_fd(source, O_WRONLY | O_APPEND);
            ASSERT_TRUE(is_ok(fd));
            ASSERT_TRUE(is_ok(core::write_all(fd->get(), "more")));
        }
    });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text, "the file changed while it was copied (" + std::to_string(size + 4) + " of " +
                                        std::to_string(size) + " bytes)");
    EXPECT_TRUE(folder_entries(models).empty());
}

TEST_F(ImportTest, AFullDiskIsReportedAndLeavesNothing) {
    auto source = write_model(dir / "m.gguf", chat_model(), 20 * 1024 * 1024);
    // The models folder is put on a 12 MiB file system for the lambda, and a 20 MiB source cannot
    // fit. A null outcome means no such file system could be made, and the test is skipped.
    auto outcome = test::run_on_small_tmpfs(models, 12 * 1024 * 1024, [&] {
        // With no free-space figure the pre-check cannot refuse, so the copy itself runs into the
        // full disk.
        auto failed = import(source, {}, supported(), [](fs::path const&) { return std::nullopt; });
        if (failed)
            return std::string("imported");
        std::string entries;
        for (auto const& name : folder_entries(models))
            entries += " " + name;
        // Folds the error code, the text and whatever the folder still holds into one string, so a
        // single comparison checks all three.
        return core::interface_error_code(failed.error()) + ": " + failed.error().text + "; left:" + entries;
    });
    if (!outcome)
        GTEST_SKIP() << "no small file system of our own here";
    EXPECT_EQ(*outcome, "disk_full: cannot copy into the models folder: No space left on device (os error 28); left:");
}

TEST_F(ImportTest, ASidecarThatCannotBeWrittenLeavesNoModelFile) {
    // A folder where the sidecar would go makes the write fail.
    fs::create_directories(models / "imported-m.gguf.json");
    auto failed = import(write_model(dir / "m.gguf", chat_model(), 16));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text.starts_with("cannot write model metadata: ")) << failed.error().text;
    // Neither the final name nor the locked copy outlives the failed record write.
    EXPECT_FALSE(fs::exists(models / "imported-m.gguf"));
    EXPECT_FALSE(fs::exists(models / "imported-m.gguf.importing"));
}

// The record is written before the copy takes the model's name, so a process that ends between the two
// leaves a record and a copy but no model; the next start removes both, and the file imports again.
TEST_F(ImportTest, AnImportEndedBeforeItsRenameLeavesNoModelAndImportsAgain) {
    auto const source = write_model(dir / "m.gguf", chat_model(), 16);
    auto const target = models / "imported-m.gguf";
    ModelDescriptor left;
    left.id = "imported-m";
    left.name = "left behind";
    // Recreates a crash just before the rename: a finished record, a half copy under its
    // ".importing" name, and a record's ".tmp" file.
    ASSERT_TRUE(is_ok(write_sidecar(target, left, NoTrustedChecksum{"0"})));
    test::write_text_file(importing_name(target.native()), "half a copy");
    test::write_text_file(sidecar_path(target).native() + ".tmp", "half a record");
    // A record without its model file is not listed as installed.
    EXPECT_TRUE(list_installed(models).value().empty());

    // Counts one abandoned import. The empty folder then shows that its record and the ".tmp" file
    // were removed with the copy.
    EXPECT_EQ(remove_abandoned_imports(models), 1u);
    EXPECT_TRUE(folder_entries(models).empty());
    auto imported = import(source);
    ASSERT_TRUE(is_ok(imported));
    auto const listed = list_installed(models).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].descriptor.name, "Llama 3.2 3B Instruct");
    // The new import stamps a nonzero install time.
    EXPECT_GT(listed[0].installed_at, 0u);
    EXPECT_EQ(recorded_sha256(target), sha256_file(source).value());

    // Another import that finishes the same model while this one copies keeps its model and its record.
    ASSERT_TRUE(is_ok(delete_model_files(models, "imported-m")));
    // The first report, at zero bytes copied, writes both final files as another import would.
    // When this import reaches the rename, the name is taken: it refuses, keeps the other import's
    // files and removes its own copy.
    auto refused = import(source, [&](ImportProgress const& progress) {
        if (progress.copied_bytes > 0)
            return;
        test::write_text_file(target, "another import's model");
        test::write_text_file(sidecar_path(target), "another import's record");
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, "a model named imported-m is already imported");
    EXPECT_EQ(test::read_text_file(target), "another import's model");
    EXPECT_EQ(test::read_text_file(sidecar_path(target)), "another import's record");
    EXPECT_FALSE(fs::exists(importing_name(target.native())));
}

TEST_F(ImportTest, ACopyBeingMadeByAnotherImportIsNeitherCutNorRemoved) {
    auto temp = models / "imported-m.gguf.importing";
    test::write_text_file(temp, "another import's bytes");
    // flock locks belong to an open file description: a second one in this process conflicts just as
    // another process's would.
    auto other = core::open_fd(temp, O_RDONLY);
    ASSERT_TRUE(is_ok(other));
    ASSERT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
    auto refused = import(write_model(dir / "m.gguf", chat_model(), 16));
    ASSERT_FALSE(refused.has_value());
    // The locked copy is neither truncated nor removed; the import refuses and names the file
    // instead.
    EXPECT_EQ(refused.error().text, "cannot write into the models folder: another import is writing " + temp.string());
    EXPECT_EQ(test::read_text_file(temp), "another import's bytes");
}

TEST(AbandonedImports, OnlyUnlockedCopiesAreRemovedAtStart) {
    test::TempDir dir;
    // Only names ending exactly in ".importing" are candidates, so "x.gguf" and
    // "x.gguf.importing.json" are never touched.
    for (auto const* name : {"live.gguf.importing", "dead.gguf.importing", "x.gguf", "x.gguf.importing.json"})
        test::write_text_file(dir / name, "bytes");
    auto live = core::open_fd(dir / "live.gguf.importing", O_RDONLY);
    ASSERT_TRUE(is_ok(live));
    ASSERT_EQ(::flock(live->get(), LOCK_EX | LOCK_NB), 0);
    // The locked "live" copy belongs to a running import and is kept, while the unlocked "dead"
    // one is removed.
    EXPECT_EQ(remove_abandoned_imports(dir.path()), 1u);
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"live.gguf.importing", "x.gguf", "x.gguf.importing.json"}));
    // Closing the descriptor drops its flock, so the next pass removes "live" too.
    live->reset();
    EXPECT_EQ(remove_abandoned_imports(dir.path()), 1u);
    // A missing folder removes nothing and reports zero.
    EXPECT_EQ(remove_abandoned_imports(dir / "absent"), 0u);
}

TEST(ImportProgressThrottle, PassesTheFirstAndLastAndAtMostOneEvery200Ms) {
    constexpr std::uint64_t mib = 1 << 20;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<ImportProgress> emitted;
    // The clock is injected as a lambda that reads now, so the test moves time by hand.
    ImportProgressThrottle throttle([&](ImportProgress const& progress) { emitted.push_back(progress); },
                                    [&] { return now; });
    // Reports arrive 10 ms apart. Only the first, and the last with copied equal to total, pass; 8
    // and 16 MiB are dropped.
    for (std::uint64_t copied : {std::uint64_t{0}, 8 * mib, 16 * mib, 20 * mib}) {
        throttle({copied, 20 * mib});
        now += std::chrono::milliseconds(10);
    }
    EXPECT_EQ(emitted, (std::vector<ImportProgress>{{0, 20 * mib}, {20 * mib, 20 * mib}}));

    emitted.clear();
    // The last report passed 210 ms before the report of 1, which therefore passes. The report of
    // 2 comes 199 ms later and is dropped. The report of 3 comes at exactly 200 ms and passes, so
    // the interval is inclusive.
    now += std::chrono::milliseconds(200);
    throttle({1, 20 * mib});
    now += std::chrono::milliseconds(199);
    throttle({2, 20 * mib});
    now += std::chrono::milliseconds(1);
    throttle({3, 20 * mib});
    EXPECT_EQ(emitted, (std::vector<ImportProgress>{{1, 20 * mib}, {3, 20 * mib}}));
    EXPECT_EQ(core::dump_compact(import_progress_json({1, 2})), R"({"copied_bytes":1,"total_bytes":2})");
}

TEST(WindowImport, OneAtATimeCancellableAndAlwaysDeregistered) {
    test::TempDir dir;
    auto models = dir / "models";
    fs::create_directories(models);
    auto source = write_model(dir / "m.gguf", chat_model(), 20 * 1024 * 1024);
    DownloadRegistry registry;

    // A path of only spaces is refused before the registry is touched.
    auto blank = import_gguf_model(registry, models, "  ", supported(), {}, plenty());
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().text, "the path must not be empty");

    // Cancelling with no import running is NotFound, and the message names the registry key.
    auto none = cancel_import(registry);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, core::ErrorKind::NotFound);
    EXPECT_EQ(none.error().text, "no download of __import");

    // Holding the import key makes any new import refuse as busy; the key is released afterwards.
    auto held = registry.insert(kImportRegistryKey);
    ASSERT_TRUE(is_ok(held) && *held);
    auto busy = import_gguf_model(registry, models, source.string(), supported(), {}, plenty());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().text, "a model is already being added");
    registry.remove(kImportRegistryKey);

    // The page's cancel arrives while the copy runs: here from the first progress event.
    std::vector<ImportProgress> events;
    // The first progress event cancels through the registry, so exactly one event arrives and the
    // folder stays empty.
    auto cancelled = import_gguf_model(
        registry, models, source.string(), supported(),
        [&](ImportProgress const& progress) {
            events.push_back(progress);
            EXPECT_TRUE(is_ok(cancel_import(registry)));
        },
        plenty());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().text, "the import was cancelled");
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(folder_entries(models).empty());

    events.clear();
    auto imported = import_gguf_model(
        registry, models, source.string(), supported(),
        [&](ImportProgress const& progress) { events.push_back(progress); }, plenty());
    ASSERT_TRUE(is_ok(imported));
    auto const total = fs::file_size(source);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (ImportProgress{0, total}));
    EXPECT_EQ(events.back(), (ImportProgress{total, total}));
    // A successful import releases its key, so inserting it again yields a flag.
    auto free_again = registry.insert(kImportRegistryKey);
    ASSERT_TRUE(is_ok(free_again));
    EXPECT_TRUE(free_again->has_value());
}

TEST(DownloadRegistry, KeysFlagsAndABrokenLock) {
    DownloadRegistry registry;
    auto first = registry.insert("m");
    // insert gives a Result holding an optional flag; the optional is empty when the key is
    // already taken.
    ASSERT_TRUE(is_ok(first) && *first);
    auto second = registry.insert("m");
    ASSERT_TRUE(is_ok(second));
    EXPECT_FALSE(second->has_value());
    EXPECT_TRUE(is_ok(signal_cancel(registry, "m")));
    // Cancelling sets the stored atomic flag, and a second signal while the key lives also
    // succeeds.
    EXPECT_TRUE((**first)->load());
    EXPECT_TRUE(is_ok(signal_cancel(registry, "m"))); // twice while it lives

    int ran = 0;
    // The function runs only while the key is absent. The Result's bool tells whether it ran, so
    // ran ends at 1.
    auto blocked = registry.run_unless_registered("m", [&] {
        ++ran;
        return core::Status();
    });
    ASSERT_TRUE(is_ok(blocked));
    EXPECT_FALSE(*blocked);
    registry.remove("m");
    EXPECT_EQ(signal_cancel(registry, "m").error().text, "no download of m");
    auto free = registry.run_unless_registered("m", [&] {
        ++ran;
        return core::Status();
    });
    ASSERT_TRUE(is_ok(free));
    EXPECT_TRUE(*free);
    EXPECT_EQ(ran, 1);

    // After a function throws out of run_unless_registered, later insert and signal_cancel calls
    // fail as Runtime "download registry" instead of going on.
    EXPECT_ANY_THROW(
        (void)registry.run_unless_registered("x", []() -> core::Status { throw std::runtime_error("x"); }));
    for (auto const& failure : {registry.insert("n").error(), signal_cancel(registry, "n").error()}) {
        EXPECT_EQ(failure.kind, core::ErrorKind::Runtime);
        EXPECT_EQ(failure.text, "download registry");
    }
}
