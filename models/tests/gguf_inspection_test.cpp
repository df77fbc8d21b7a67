/*
 * Tests turning GGUF header facts into an import inspection: the slug made from a name, the
 * problems found and their order, the memory estimate, the file description with its JSON, and the
 * model descriptor built from it. classify_model_file gets hand-built GgufFacts and a stubbed
 * architecture check, while inspect_gguf_file and inspect_gguf read small files that GgufWriter
 * writes into a temporary directory. inspect_gguf_file also takes a callable for the machine
 * facts, and the tests count its calls to show it runs only after the header was read.
 */
#include <models/gguf_inspection.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <core/numbers.h>
#include <test_support/gguf_writer.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
namespace fs = std::filesystem;
using test::GgufWriter;

namespace {

using core::kGiB;

// Builds an architecture check that gives the same answer for any architecture name.
ArchitectureCheck answering(ArchitectureSupport answer) {
    return [answer](std::string_view) { return answer; };
}

// 32 blocks, 32 heads, 8 key/value heads, embedding 4096: 131,072 cache bytes per token.
GgufFacts llama_facts() {
    GgufFacts facts;
    facts.architecture = "llama";
    facts.block_count = 32;
    facts.head_count = 32;
    facts.head_count_kv = 8;
    facts.embedding_length = 4096;
    // The template is set so that no no_template problem appears unless a case clears it.
    facts.chat_template = "{{ messages }}";
    return facts;
}

// Maps each problem to its translation key, in the order the inspection found them.
std::vector<std::string_view> problem_keys(GgufInspection const& inspection) {
    std::vector<std::string_view> keys;
    for (auto const& problem : inspection.problems)
        keys.push_back(import_problem_key(problem));
    return keys;
}

// Lists an ordered JSON object's keys in insertion order, so the field order of the output can be
// checked.
std::vector<std::string> keys_of(core::OrderedJson const& object) {
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

} // namespace

// ASCII letters and digits are lowercased and kept, each run of other bytes becomes one hyphen,
// hyphens at the ends are trimmed, an empty result becomes model, and only then is the text cut to
// the limit. So the bytes of é do not survive and été leaves t, while abc def cut to 4 keeps its
// hyphen.
TEST(ModelSlug, Table) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::string_view want;
    };
    Case const cases[] = {
        {"--Llama 3.2 (Instruct)!", 64, "llama-3-2-instruct"},
        {"Llama-3.2-3B-Instruct-Q4_K_M", 64, "llama-3-2-3b-instruct-q4-k-m"},
        {"****", 64, "model"},
        {"", 64, "model"},
        {"été", 64, "t"},
        {"abc def", 4, "abc-"}, // the cut is not trimmed again
        {"ABC", 2, "ab"},
        {std::string_view("a\0b", 3), 64, "a-b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(model_slug(c.text, c.limit), c.want);
    }
}

// A duplicate key comes first, then the kind of file, then the architecture, then the template. A
// projector, whether named by its model type or by an MMPROJ prefix in the file name, is the only
// problem and the architecture is never asked; an embedding model is not also blamed for lacking a
// template; a split count of one is no split; and CannotTell raises no architecture problem.
TEST(ClassifyModelFile, ProblemsInOrder) {
    using Support = ArchitectureSupport;
    struct Case {
        std::string_view name;
        std::string file_name;
        GgufFacts facts;
        Support support;
        std::vector<std::string_view> want;
    };
    auto projector = llama_facts();
    projector.model_type = "mmproj";
    projector.chat_template.reset();
    auto embedding = llama_facts();
    embedding.pooling_type = 1;
    embedding.chat_template.reset();
    auto split = llama_facts();
    split.split_count = 3;
    auto single = llama_facts();
    single.split_count = 1;
    auto bare = llama_facts();
    bare.chat_template.reset();
    auto repeated = split;
    repeated.duplicate_key = "general.name";
    Case const cases[] = {
        {"a repeated key first",
         "m.gguf",
         repeated,
         Support::Yes,
         {"models.import.problem.duplicate_key", "models.import.problem.split"}},
        {"projector, not asked about its architecture",
         "m.gguf",
         projector,
         Support::No,
         {"models.import.problem.vision_projector"}},
        {"projector by its name",
         "MMPROJ-m.gguf",
         llama_facts(),
         Support::Yes,
         {"models.import.problem.vision_projector"}},
        {"embedding model of an unknown architecture",
         "m.gguf",
         embedding,
         Support::No,
         {"models.import.problem.embedding", "models.import.problem.architecture"}},
        {"split into three", "m.gguf", split, Support::Yes, {"models.import.problem.split"}},
        {"a split count of one", "m.gguf", single, Support::Yes, {}},
        {"unknown architecture without a template",
         "m.gguf",
         bare,
         Support::No,
         {"models.import.problem.architecture", "models.import.problem.no_template"}},
        {"the runtime cannot tell", "m.gguf", llama_facts(), Support::CannotTell, {}},
        {"supported", "m.gguf", llama_facts(), Support::Yes, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // asked counts calls of the architecture check: one for every file except a projector,
        // which gets none.
        int asked = 0;
        auto inspection = classify_model_file(c.facts, c.file_name, kGiB, [&](std::string_view architecture) {
            ++asked;
            EXPECT_EQ(architecture, "llama");
            return c.support;
        });
        EXPECT_EQ(problem_keys(inspection), c.want);
        // A case is a projector file exactly when its expected list is the single projector key.
        bool const projector_file = c.want == std::vector<std::string_view>{"models.import.problem.vision_projector"};
        EXPECT_EQ(asked, projector_file ? 0 : 1);
    }
    auto inspection = classify_model_file(split, "m.gguf", kGiB, answering(Support::Yes));
    // SplitFile carries the split count from the facts.
    EXPECT_EQ(std::get<gguf_problem::SplitFile>(inspection.problems[0]).parts, 3u);
}

// With the 131,072 cache bytes per token of llama_facts, the estimate is file size plus cache plus
// 320 MiB: for 4 GiB and context 8,192, 4,294,967,296 + 1,073,741,824 + 335,544,320 =
// 5,704,253,440; for 2,048 the cache is 268,435,456, giving 4,898,947,072. A longer context is
// held to 8,192, a missing one counts as 8,192, and without head counts the cache is a flat 512
// MiB.
TEST(ClassifyModelFile, EstimatesMemoryForTheContextUpTo8192) {
    struct Case {
        std::string_view name;
        GgufFacts facts;
        std::uint64_t want;
    };
    auto long_context = llama_facts();
    long_context.context_length = 131'072;
    auto short_context = llama_facts();
    short_context.context_length = 2'048;
    auto no_heads = llama_facts();
    no_heads.head_count.reset();
    no_heads.head_count_kv.reset();
    Case const cases[] = {
        {"context 131072 is held to 8192", long_context, 5'704'253'440},
        {"context 2048", short_context, 4'898'947'072},
        {"no context stated", llama_facts(), 5'704'253'440},
        {"geometry unknown", no_heads, 4 * kGiB + 872'415'232},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto inspection = classify_model_file(c.facts, "m.gguf", 4 * kGiB, answering(ArchitectureSupport::Yes));
        EXPECT_EQ(inspection.estimated_memory_bytes, c.want);
    }
    // A file size of UINT64_MAX saturates the estimate at UINT64_MAX instead of wrapping around.
    auto huge = classify_model_file(llama_facts(), "m.gguf", UINT64_MAX, answering(ArchitectureSupport::Yes));
    EXPECT_EQ(huge.estimated_memory_bytes, UINT64_MAX);
}

TEST(ClassifyModelFile, DescribesTheFile) {
    auto facts = llama_facts();
    facts.file_type = 15;
    facts.size_label = "3B";
    facts.license = "llama3.2";
    facts.organization = "Meta";
    facts.languages = {"en", "de"};
    facts.context_length = 4096;
    facts.chat_template = "{% if enable_thinking %}";
    facts.sampling_temp = 0.6f;
    facts.sampling_top_p = 0.9f;
    // File type 15 is read as Q4_K_M, and a template mentioning enable_thinking makes thinking
    // Optional; temperature and top_p carry into sampling while its other fields stay empty.
    auto inspection = classify_model_file(facts, "model-q4.gguf.gguf", 123, answering(ArchitectureSupport::Yes));
    EXPECT_EQ(inspection.name, "model-q4");
    EXPECT_EQ(inspection.quantization, Quantization::Q4KM);
    EXPECT_EQ(inspection.quantization_label, "Q4_K_M");
    EXPECT_EQ(inspection.thinking, ThinkingSupport::Optional);
    EXPECT_EQ(inspection.sampling, (Sampling{0.6f, 0.9f, std::nullopt, {}, {}, {}}));
    EXPECT_TRUE(inspection.has_chat_template);

    EXPECT_EQ(classify_model_file(facts, "Model.GGUF", 1, {}).name, "Model.GGUF");
    facts.name = "Named";
    EXPECT_EQ(classify_model_file(facts, "Model.gguf", 1, {}).name, "Named");
    // Without a template, thinking falls to No and has_chat_template to false.
    facts.sampling_temp.reset();
    facts.chat_template.reset();
    auto without = classify_model_file(facts, "m.gguf", 1, {});
    EXPECT_EQ(without.sampling, std::nullopt); // top_p without a temperature is no sampling
    EXPECT_EQ(without.thinking, ThinkingSupport::No);
    EXPECT_FALSE(without.has_chat_template);

    // The inspection's JSON keeps its fields in this order, with quantization and thinking as
    // lower-case strings.
    auto json = gguf_inspection_json(inspection);
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{
                                 "file_name", "file_size_bytes", "name", "architecture", "size_label", "quantization",
                                 "quantization_label", "context_length", "license", "organization", "languages",
                                 "has_chat_template", "thinking", "sampling", "estimated_memory_bytes", "problems"}));
    EXPECT_EQ(json["quantization"], "q4_k_m");
    EXPECT_EQ(json["thinking"], "optional");
    // Each problem's JSON starts with its kind, followed by that problem's own fields.
    EXPECT_EQ(core::dump_compact(gguf_problem_json(gguf_problem::NotEnoughDisk{5, 4})),
              R"({"kind":"not_enough_disk","needed_bytes":5,"free_bytes":4})");
    EXPECT_EQ(core::dump_compact(gguf_problem_json(gguf_problem::UnknownArchitecture{"x"})),
              R"({"kind":"unknown_architecture","architecture":"x"})");
    EXPECT_EQ(core::dump_compact(gguf_problem_json(gguf_problem::DuplicateKey{"general.name"})),
              R"({"kind":"duplicate_key","key":"general.name"})");
}

// The descriptor takes the caller's id and maps organization to publisher, size label to
// parameters, the estimate to min_memory_bytes and the temperature to sampling; an imported file
// has no checksum or download URL.
TEST(DescriptorFromInspection, CarriesTheFileFacts) {
    auto facts = llama_facts();
    facts.size_label = "3B";
    facts.organization = "Meta";
    facts.sampling_temp = 0.5f;
    auto inspection = classify_model_file(facts, "m.gguf", 77, answering(ArchitectureSupport::Yes));
    auto descriptor = descriptor_from_inspection(inspection, "imported-m");
    EXPECT_EQ(descriptor.id, "imported-m");
    EXPECT_EQ(descriptor.publisher, "Meta");
    EXPECT_EQ(descriptor.parameters, "3B");
    EXPECT_EQ(descriptor.file_size_bytes, 77u);
    EXPECT_EQ(descriptor.min_memory_bytes, inspection.estimated_memory_bytes);
    EXPECT_EQ(descriptor.source, ModelSource::Imported);
    EXPECT_EQ(descriptor.sha256, std::nullopt);
    EXPECT_EQ(descriptor.download_url, std::nullopt);
    EXPECT_EQ(descriptor.profile.sampling, (Sampling{0.5f, {}, {}, {}, {}, {}}));
    EXPECT_EQ(descriptor.profile.thinking, ThinkingSupport::No);
}

// Each test starts with one small GGUF file holding an architecture, a chat template and one
// four-element F32 tensor of 16 zero bytes; it states no head counts, so the estimate is the file
// size plus the flat 512 MiB cache and 320 MiB.
class InspectFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto written = GgufWriter()
                           .text("general.architecture", "llama")
                           .text("tokenizer.chat_template", "{{ messages }}")
                           .tensor("t", {4}, test::GgmlType::F32, std::string(16, '\0'))
                           .write(file);
        ASSERT_TRUE(is_ok(written));
        size = fs::file_size(file);
        estimate = size + 872'415'232; // no geometry: 512 MiB + 320 MiB
    }

    // Inspects the fixture's file with a supported architecture and the given machine facts.
    core::Result<GgufFileReport> inspect(MachineFacts machine) {
        return inspect_gguf_file(file.string(), answering(ArchitectureSupport::Yes),
                                 [machine] { return core::Result<MachineFacts>(machine); });
    }

    // Machine facts under normal memory pressure; any of the three figures may be left unknown.
    static MachineFacts machine(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available,
                                std::optional<std::uint64_t> free_disk) {
        MachineFacts facts;
        facts.hardware.total_memory_bytes = total;
        facts.hardware.available_memory_bytes = available;
        facts.hardware.memory_pressure = hardware::MemoryPressure::Normal;
        facts.free_disk_bytes = free_disk;
        return facts;
    }

    test::TempDir dir;
    fs::path file = dir / "small.gguf";
    std::uint64_t size = 0;
    std::uint64_t estimate = 0;
};

// The disk must hold the file size plus 1 GiB: exactly that much free is enough, one byte less
// raises NotEnoughDisk with the needed and free bytes, and unknown free space raises nothing and
// is reported as unknown.
TEST_F(InspectFileTest, TheDiskProblemStartsOneByteBelowSizePlusOneGibibyte) {
    auto enough = inspect(machine(16 * kGiB, 12 * kGiB, size + kGiB));
    ASSERT_TRUE(is_ok(enough));
    EXPECT_TRUE(enough->inspection.problems.empty());
    EXPECT_EQ(enough->free_disk_bytes, size + kGiB);
    EXPECT_EQ(enough->fit, hardware::FitVerdict::Good);
    EXPECT_EQ(enough->memory_class_gb, 4u);

    auto short_by_one = inspect(machine(16 * kGiB, 12 * kGiB, size + kGiB - 1));
    ASSERT_TRUE(is_ok(short_by_one));
    ASSERT_EQ(short_by_one->inspection.problems.size(), 1u);
    EXPECT_EQ(short_by_one->inspection.problems[0],
              GgufProblem(gguf_problem::NotEnoughDisk{size + kGiB, size + kGiB - 1}));

    auto unknown = inspect(machine(16 * kGiB, 12 * kGiB, std::nullopt));
    ASSERT_TRUE(is_ok(unknown));
    EXPECT_TRUE(unknown->inspection.problems.empty());
    EXPECT_EQ(unknown->free_disk_bytes, std::nullopt);
}

// NotEnoughMemory is raised only when the estimate exceeds both the Advanced-policy budget and the
// total memory; with the total unknown it is not raised.
TEST_F(InspectFileTest, TheMemoryProblemNeedsMoreThanTheBudgetAndTheWholeMemory) {
    // A budget of 0 (everything goes to the reserve) but memory enough: only the fit tells.
    auto over_budget = inspect(machine(16 * kGiB, kGiB, std::nullopt));
    ASSERT_TRUE(is_ok(over_budget));
    EXPECT_TRUE(over_budget->inspection.problems.empty());
    EXPECT_EQ(over_budget->fit, hardware::FitVerdict::TooLarge);

    // Total and available sit one byte below the estimate, so the estimate exceeds the whole
    // memory; the problem carries the estimate and the Advanced-policy budget for that same
    // machine.
    auto over_all = inspect(machine(estimate - 1, estimate - 1, std::nullopt));
    ASSERT_TRUE(is_ok(over_all));
    auto budget = hardware::compute_memory_budget(machine(estimate - 1, estimate - 1, {}).hardware,
                                                  hardware::MemoryPolicy::Advanced);
    ASSERT_TRUE(budget.bytes && *budget.bytes < estimate);
    ASSERT_EQ(over_all->inspection.problems.size(), 1u);
    EXPECT_EQ(over_all->inspection.problems[0], GgufProblem(gguf_problem::NotEnoughMemory{estimate, *budget.bytes}));

    auto total_unknown = inspect(machine(std::nullopt, kGiB / 2, std::nullopt));
    ASSERT_TRUE(is_ok(total_unknown));
    EXPECT_TRUE(total_unknown->inspection.problems.empty());

    auto json = gguf_file_report_json(*over_all);
    auto keys = keys_of(json);
    // The report's JSON ends with these four fields, the inspection's problems followed by the
    // machine's view.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"problems", "fit", "memory_class_gb", "free_disk_bytes"}));
}

// A path of only blanks fails as InvalidInput, but other paths are used unchanged, so a name with
// spaces at both ends is found and kept as is; asked counts calls of the machine callable.
TEST_F(InspectFileTest, PathsAreCheckedForBlanksButUsedAsGiven) {
    int asked = 0;
    auto count = [&] {
        ++asked;
        return core::Result<MachineFacts>(machine(16 * kGiB, 12 * kGiB, std::nullopt));
    };
    auto blank = inspect_gguf_file(" \t ", answering(ArchitectureSupport::Yes), count);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().text, "the path must not be empty");
    EXPECT_EQ(blank.error().kind, core::ErrorKind::InvalidInput);

    auto spaced = dir / " spaced.gguf ";
    fs::copy_file(file, spaced);
    auto found = inspect_gguf_file(spaced.string(), answering(ArchitectureSupport::Yes), count);
    ASSERT_TRUE(is_ok(found));
    EXPECT_EQ(found->inspection.file_name, " spaced.gguf ");
    EXPECT_EQ(asked, 1);

    auto missing = inspect_gguf_file((dir / "absent.gguf").string(), answering(ArchitectureSupport::Yes), count);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(asked, 1); // the machine is asked only once the header was read

    // An error from the machine callable is passed through with its kind.
    auto settings_broken = inspect_gguf_file(file.string(), answering(ArchitectureSupport::Yes), [] {
        return core::Result<MachineFacts>(core::fail(core::CoreError::storage("database is locked")));
    });
    ASSERT_FALSE(settings_broken.has_value());
    EXPECT_EQ(settings_broken.error().kind, core::ErrorKind::Storage);
}

// A FIFO would make a blocking open wait for a writer for ever; it, and anything else that is not a
// regular file, is refused at once.
TEST_F(InspectFileTest, OnlyARegularFileIsInspected) {
    auto const fifo = dir / "pipe.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const folder = dir / "folder.gguf";
    fs::create_directory(folder);
    for (auto const& path : {fifo, folder}) {
        SCOPED_TRACE(path.string());
        // A FIFO and a directory both fail with NotFound naming the path.
        auto refused = inspect_gguf_file(path.string(), answering(ArchitectureSupport::Yes),
                                         [] { return core::Result<MachineFacts>(MachineFacts{}); });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), core::CoreError::not_found(path.string() + " is not a file"));
    }
}

// A cut-off copy: the header reads, but the file ends before the tensor data it describes.
TEST_F(InspectFileTest, AFileShorterThanItsTensorDataIsIncomplete) {
    // The file holds a 32-byte and a 16-byte tensor and no chat template, so every case also
    // reports no_template.
    auto const whole = GgufWriter()
                           .text("general.architecture", "llama")
                           .tensor("a", {8}, test::GgmlType::F32, std::string(32, '\1'))
                           .tensor("b", {4}, test::GgmlType::F32, std::string(16, '\2'))
                           .bytes();
    // needed is where the last tensor's data ends; the file may stop there, but anything shorter
    // raises IncompleteFile with the kept and needed sizes, ahead of no_template.
    auto const needed = whole.size() - 16; // the last tensor's padding is not needed
    struct Case {
        std::size_t kept;
        std::vector<std::string_view> want;
    };
    Case const cases[] = {
        {whole.size(), {"models.import.problem.no_template"}},
        {needed, {"models.import.problem.no_template"}},
        {needed - 1, {"models.import.problem.incomplete", "models.import.problem.no_template"}},
        {needed - 40, {"models.import.problem.incomplete", "models.import.problem.no_template"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.kept);
        // Each case rewrites the fixture's file with the first kept bytes of the whole file.
        test::write_binary_file(file, whole.substr(0, c.kept));
        auto found = inspect_gguf(file, answering(ArchitectureSupport::Yes));
        ASSERT_TRUE(is_ok(found));
        EXPECT_EQ(problem_keys(*found), c.want);
        if (c.kept < needed) {
            EXPECT_EQ(found->problems[0], GgufProblem(gguf_problem::IncompleteFile{c.kept, needed}));
        }
    }
    // The JSON and text of IncompleteFile carry both sizes, while a problem without details has
    // just its key as text.
    GgufProblem const incomplete = gguf_problem::IncompleteFile{8'000'000, 17'438'208};
    EXPECT_EQ(gguf_problem_json(incomplete).dump(),
              R"({"kind":"incomplete_file","file_size_bytes":8000000,"needed_bytes":17438208})");
    EXPECT_EQ(import_problem_text(incomplete),
              "models.import.problem.incomplete: the file ends at 8000000 bytes, but its tensor data needs 17438208: "
              "it is incomplete or damaged");
    EXPECT_EQ(import_problem_text(gguf_problem::NoChatTemplate{}), "models.import.problem.no_template");
}

// A tensor table the server refuses, and a file with no tensors at all (a vocabulary), rule the file out
// first, each by its own key; the import's text adds what exactly is wrong.
TEST_F(InspectFileTest, ADamagedTensorTableOrNoTensorsAtAllIsAProblemFirst) {
    // A header with no tensors, and a header declaring one tensor followed by an entry of five
    // dimensions.
    auto const vocabulary = GgufWriter().text("general.architecture", "llama").header();
    auto damaged = GgufWriter().text("general.architecture", "llama").tensor_count(1).header() +
                   test::gguf_tensor_entry("blk.0", {1, 1, 1, 1, 1}, 0, 0);
    struct Case {
        std::string name;
        std::string bytes;
        GgufProblem want;
        std::string_view json;
        std::string_view text;
    };
    Case const cases[] = {
        {"vocabulary", vocabulary, gguf_problem::NoTensors{}, R"({"kind":"no_tensors"})",
         "models.import.problem.no_tensors"},
        {"five dimensions", damaged,
         gguf_problem::DamagedTensorTable{TensorTableFault::Dimensions,
                                          "tensor 0 has 5 dimensions, and the inference runtime accepts at most 4"},
         R"({"kind":"damaged_tensor_table","fault":"dimensions"})",
         "models.import.problem.tensor_dimensions: tensor 0 has 5 dimensions, and the inference runtime accepts at "
         "most 4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_binary_file(file, c.bytes);
        auto found = inspect_gguf(file, answering(ArchitectureSupport::Yes));
        ASSERT_TRUE(is_ok(found));
        // Each file also lacks a template, and the tensor problem comes first; its JSON names the
        // fault but leaves out the message, which the text appends to the key.
        EXPECT_EQ(problem_keys(*found).back(), "models.import.problem.no_template");
        ASSERT_EQ(found->problems.size(), 2u);
        EXPECT_EQ(found->problems.front(), c.want);
        EXPECT_EQ(gguf_problem_json(c.want).dump(), c.json);
        EXPECT_EQ(import_problem_text(c.want), c.text);
    }
    // Each fault has its own key.
    std::vector<std::string_view> keys;
    // All nine faults map to different keys, whatever the message.
    for (auto fault : {TensorTableFault::Count, TensorTableFault::Alignment, TensorTableFault::Name,
                       TensorTableFault::DuplicateName, TensorTableFault::Dimensions, TensorTableFault::Size,
                       TensorTableFault::Type, TensorTableFault::Row, TensorTableFault::Offset})
        keys.push_back(import_problem_key(gguf_problem::DamagedTensorTable{fault, ""}));
    EXPECT_EQ(keys, (std::vector<std::string_view>{
                        "models.import.problem.tensor_count", "models.import.problem.tensor_alignment",
                        "models.import.problem.tensor_name", "models.import.problem.tensor_duplicate_name",
                        "models.import.problem.tensor_dimensions", "models.import.problem.tensor_size",
                        "models.import.problem.tensor_type", "models.import.problem.tensor_row",
                        "models.import.problem.tensor_offset"}));
}
