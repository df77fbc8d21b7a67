/*
 * Turns a GGUF file into an inspection report. inspect_gguf reads the header layout and takes the
 * size from stat, then hands the facts to classify_model_file, which copies the metadata across,
 * estimates memory and collects problems. Tensor-table problems are then moved to the front of
 * that list. inspect_gguf_file builds on this with machine facts: it adds a fit verdict and a
 * memory class, and appends memory and disk problems after the file's own. model_slug and
 * descriptor_from_inspection turn a name or an inspection into the forms a model entry uses.
 */
#include <models/gguf_inspection.h>

#include <sys/stat.h>

#include <core/numbers.h>
#include <core/text.h>
#include <hardware/machine_rules.h>
#include <models/cache_geometry.h>

namespace quelvarn::models {

namespace fs = std::filesystem;
using core::CoreError;
using core::Result;

namespace {

// The total is file size plus a cache term plus kFixedAllowance, added with saturating arithmetic
// so that a huge declared context clamps at the uint64 maximum instead of wrapping. When
// kv_bytes_per_token yields a value, the cache term is per-token bytes times the context plus
// fixed_state_bytes. Otherwise it is kUnknownCacheAllowance. For example, with 131072 bytes per
// token and a context of 8192 below the cap, the cache is 1,073,741,824 bytes plus the fixed
// state.
std::uint64_t estimate_memory(GgufFacts const& facts, std::uint64_t file_size) {
    std::uint64_t cache = kUnknownCacheAllowance;
    if (auto per_token = kv_bytes_per_token(facts)) {
        // A context larger than kInspectionContextCap is cut to the cap, and a file that declares
        // no context is costed at the cap.
        auto context = std::min(facts.context_length.value_or(kInspectionContextCap), kInspectionContextCap);
        cache = core::saturating_add(core::saturating_mul(*per_token, context), fixed_state_bytes(facts));
    }
    return core::saturating_add(core::saturating_add(file_size, cache), kFixedAllowance);
}

// Problems are appended in a fixed order: duplicate key, file kind, split count, architecture,
// then chat template. Callers see that order, and inspect_gguf later puts any table problem in
// front of it.
std::vector<GgufProblem> file_problems(GgufFacts const& facts, std::string_view file_name,
                                       ArchitectureCheck const& architecture_check) {
    std::vector<GgufProblem> problems;
    if (facts.duplicate_key)
        problems.emplace_back(gguf_problem::DuplicateKey{*facts.duplicate_key});
    auto const kind = model_file_kind(facts, file_name);
    if (kind == ModelFileKind::VisionProjector)
        problems.emplace_back(gguf_problem::VisionProjector{});
    if (kind == ModelFileKind::EmbeddingModel)
        problems.emplace_back(gguf_problem::EmbeddingModel{});
    // A split count of 0 or 1 means a whole file, so only a count above one is flagged.
    if (facts.split_count && *facts.split_count > 1)
        problems.emplace_back(gguf_problem::SplitFile{*facts.split_count});
    // A vision projector is not checked against the architecture, and an empty architecture_check
    // skips this test for every file.
    if (kind != ModelFileKind::VisionProjector && architecture_check &&
        architecture_check(facts.architecture) == ArchitectureSupport::No)
        problems.emplace_back(gguf_problem::UnknownArchitecture{facts.architecture});
    // A missing chat template matters only for a file classified as ChatModel.
    if (!facts.chat_template && kind == ModelFileKind::ChatModel)
        problems.emplace_back(gguf_problem::NoChatTemplate{});
    return problems;
}

// What the tensor table rules out: a table llama.cpp refuses, a file that ends before the data it
// describes, or no tensors at all.
std::optional<GgufProblem> table_problem(GgufLayout const& layout, std::uint64_t size) {
    // Only the first problem that applies is returned, so a damaged table hides a short file, and
    // both hide a zero tensor count.
    if (layout.table_problem)
        return gguf_problem::DamagedTensorTable{layout.table_problem->fault, layout.table_problem->detail};
    // When the table gives no end offset, the size test is skipped.
    if (layout.tensor_data_end && size < *layout.tensor_data_end)
        return gguf_problem::IncompleteFile{size, *layout.tensor_data_end};
    if (layout.tensor_count == 0)
        return gguf_problem::NoTensors{};
    return std::nullopt;
}

// Every trailing ".gguf" is stripped, so "a.gguf.gguf" gives "a". The match is case-sensitive, so
// "a.GGUF" stays as it is.
std::string name_from_file(std::string_view file_name) {
    while (file_name.ends_with(".gguf"))
        file_name.remove_suffix(5);
    return std::string(file_name);
}

// The view borrows from text without copying it and is valid only while text lives.
std::optional<std::string_view> view_of(std::optional<std::string> const& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

} // namespace

// Builds the inspection from the given facts, name and size alone, without touching the file.
GgufInspection classify_model_file(GgufFacts const& facts, std::string_view file_name, std::uint64_t file_size,
                                   ArchitectureCheck const& architecture_check) {
    GgufInspection inspection;
    inspection.file_name = std::string(file_name);
    inspection.file_size_bytes = file_size;
    inspection.architecture = facts.architecture;
    inspection.problems = file_problems(facts, file_name, architecture_check);
    inspection.estimated_memory_bytes = estimate_memory(facts, file_size);
    auto label = quantization_label(facts.file_type);
    inspection.quantization = label.quantization;
    inspection.quantization_label = std::string(label.label);
    // When the metadata holds no model name, the name falls back to the file name without its
    // .gguf suffix.
    inspection.name = facts.name ? *facts.name : name_from_file(file_name);
    inspection.size_label = facts.size_label;
    inspection.license = facts.license;
    inspection.organization = facts.organization;
    inspection.languages = facts.languages;
    inspection.context_length = facts.context_length;
    inspection.has_chat_template = facts.chat_template.has_value();
    inspection.thinking = thinking_support_from_template(view_of(facts.chat_template));
    // Sampling is filled only when a temperature is present. top_p and top_k are carried as they
    // are, and the last three fields start empty.
    if (facts.sampling_temp)
        inspection.sampling = Sampling{*facts.sampling_temp, facts.sampling_top_p, facts.sampling_top_k, {}, {}, {}};
    return inspection;
}

// A file whose layout cannot be read fails as a whole. Faults found in a readable table are
// reported as problems instead.
Result<GgufInspection> inspect_gguf(fs::path const& path, ArchitectureCheck const& architecture_check) {
    auto layout = TRY(read_gguf_layout(path));
    struct stat metadata {};
    // The size comes from stat on the path, taken after the layout read.
    if (::stat(path.c_str(), &metadata) != 0)
        return core::fail(core::last_os_error());
    auto name = path.filename().string();
    // An empty or non-UTF-8 file name is replaced by "model.gguf". That replacement then also
    // drives the name fallback and the kind detection.
    if (name.empty() || !core::is_valid_utf8(name))
        name = "model.gguf";
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    auto inspection = classify_model_file(layout.facts, name, size, architecture_check);
    // A damaged or cut-off copy, or a file with no model in it, is what matters first.
    if (auto problem = table_problem(layout, size))
        inspection.problems.insert(inspection.problems.begin(), std::move(*problem));
    return inspection;
}

// ASCII letters and digits are kept in lower case, and each run of any other bytes, non-ASCII
// included, becomes one hyphen. For example, "Llama 3.1 (8B)" gives "llama-3-1-8b": the space and
// "(" collapse to one hyphen, and the ")" hyphen is trimmed.
std::string model_slug(std::string_view text, std::size_t limit) {
    std::string slug;
    bool after_separator = false;
    for (char c : text) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const digit = c >= '0' && c <= '9';
        if (letter || digit) {
            slug.push_back(core::ascii_lower(c));
            after_separator = false;
        } else if (!slug.empty() && !after_separator) {
            slug.push_back('-');
            after_separator = true;
        }
    }
    while (slug.ends_with('-'))
        slug.pop_back();
    if (slug.size() > limit)
        slug.resize(limit); // a "-" left at the cut stays
    // Text with no letters or digits, such as "!!!", or a limit of 0 yields "model".
    return slug.empty() ? "model" : slug;
}

// The estimated memory becomes the minimum memory, the source is always Imported, and the
// inspection's problems are not carried over.
ModelDescriptor descriptor_from_inspection(GgufInspection const& inspection, std::string id) {
    ModelDescriptor descriptor;
    descriptor.id = std::move(id);
    descriptor.name = inspection.name;
    descriptor.publisher = inspection.organization;
    descriptor.parameters = inspection.size_label;
    descriptor.license = inspection.license;
    descriptor.quantization = inspection.quantization;
    descriptor.context_length = inspection.context_length;
    descriptor.file_size_bytes = inspection.file_size_bytes;
    descriptor.min_memory_bytes = inspection.estimated_memory_bytes;
    descriptor.languages = inspection.languages;
    descriptor.profile.thinking = inspection.thinking;
    descriptor.profile.sampling = inspection.sampling;
    descriptor.source = ModelSource::Imported;
    return descriptor;
}

Result<GgufFileReport> inspect_gguf_file(std::string_view path, ArchitectureCheck const& architecture_check,
                                         std::function<Result<MachineFacts>()> const& machine) {
    // A blank or whitespace-only path is refused before any file access.
    if (core::trim_white_space(path).empty())
        return core::fail(CoreError::invalid_input("the path must not be empty"));
    GgufFileReport report;
    report.inspection = TRY(inspect_gguf(fs::path(std::string(path)), architecture_check));
    auto& inspection = report.inspection;
    auto descriptor = descriptor_from_inspection(inspection, "inspected");
    // The machine callback runs only after the file was inspected, so a bad file fails without
    // asking for machine facts.
    auto facts = TRY(machine());
    auto const estimate = inspection.estimated_memory_bytes;
    // The fit verdict uses the machine's own memory policy. The hard limit below uses the Advanced
    // policy.
    report.fit = hardware::classify_fit(estimate, facts.hardware, facts.memory_policy);
    // Only a model beyond the most generous budget and the whole memory is ruled out; a merely large one
    // is left to the fit verdict.
    auto budget = hardware::compute_memory_budget(facts.hardware, hardware::MemoryPolicy::Advanced);
    auto const& total = facts.hardware.total_memory_bytes;
    // If the budget or the total memory is unknown, no memory problem is added.
    if (budget.bytes && estimate > *budget.bytes && total && estimate > *total)
        inspection.problems.emplace_back(gguf_problem::NotEnoughMemory{estimate, *budget.bytes});
    // The disk needed is the file size plus kImportDiskHeadroom, added with saturation. Unknown
    // free space adds no problem.
    auto const needed = core::saturating_add(inspection.file_size_bytes, kImportDiskHeadroom);
    if (facts.free_disk_bytes && *facts.free_disk_bytes < needed)
        inspection.problems.emplace_back(gguf_problem::NotEnoughDisk{needed, *facts.free_disk_bytes});
    // The descriptor built above is used only here.
    report.memory_class_gb = hardware::estimate_memory_class(descriptor.file_size_bytes, descriptor.min_memory_bytes);
    report.free_disk_bytes = facts.free_disk_bytes;
    return report;
}

} // namespace quelvarn::models
