#pragma once
// What a GGUF file is and whether it can be added: the inspection record with its list of problems, made
// from the header's facts (a local file, or the header copied from a remote one), and the inspection of a
// local file against this machine. Any thread; the file functions block on small reads.
//
// The inference runtime's knowledge is passed in: whether its server build knows an architecture, and
// the machine's facts. The model library sits below the runtime and never asks it directly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <core/error.h>
#include <core/json.h>
#include <hardware/hardware_profile.h>
#include <hardware/memory_budget.h>
#include <hardware/memory_policy.h>
#include <models/gguf_reader.h>
#include <models/model_records.h>

namespace quelvarn::models {

enum class ArchitectureSupport { Yes, No, CannotTell };
// The runtime's test whether its server build knows an architecture name.
using ArchitectureCheck = std::function<ArchitectureSupport(std::string_view architecture)>;

inline constexpr std::uint32_t kInspectionContextCap = 8192;
inline constexpr std::uint64_t kUnknownCacheAllowance = 536'870'912; // 512 MiB
inline constexpr std::uint64_t kFixedAllowance = 335'544'320;        // 320 MiB
inline constexpr std::uint64_t kImportDiskHeadroom = 1'073'741'824;  // 1 GiB
inline constexpr std::size_t kImportSlugLimit = 64;
inline constexpr std::size_t kLinkSlugLimit = 80;

namespace gguf_problem {
struct VisionProjector {
    bool operator==(VisionProjector const&) const = default;
};
struct EmbeddingModel {
    bool operator==(EmbeddingModel const&) const = default;
};
struct SplitFile {
    std::uint32_t parts = 0;
    bool operator==(SplitFile const&) const = default;
};
struct UnknownArchitecture {
    std::string architecture;
    bool operator==(UnknownArchitecture const&) const = default;
};
struct NoChatTemplate {
    bool operator==(NoChatTemplate const&) const = default;
};
struct NotEnoughDisk {
    std::uint64_t needed_bytes = 0;
    std::uint64_t free_bytes = 0;
    bool operator==(NotEnoughDisk const&) const = default;
};
struct NotEnoughMemory {
    std::uint64_t needed_bytes = 0;
    std::uint64_t budget_bytes = 0;
    bool operator==(NotEnoughMemory const&) const = default;
};
// The header holds a key twice, which llama.cpp refuses to load.
struct DuplicateKey {
    std::string key;
    bool operator==(DuplicateKey const&) const = default;
};
// The file ends before the tensor data its header describes: a cut-off copy.
struct IncompleteFile {
    std::uint64_t file_size_bytes = 0;
    std::uint64_t needed_bytes = 0;
    bool operator==(IncompleteFile const&) const = default;
};
// The file holds no tensors at all, as a vocabulary file does: there is no model in it.
struct NoTensors {
    bool operator==(NoTensors const&) const = default;
};
// The tensor table holds something llama.cpp refuses to load: a damaged file.
struct DamagedTensorTable {
    TensorTableFault fault = TensorTableFault::Count;
    std::string detail; // not part of the JSON form
    bool operator==(DamagedTensorTable const&) const = default;
};
} // namespace gguf_problem

// One reason a file cannot be added.
using GgufProblem =
    std::variant<gguf_problem::VisionProjector, gguf_problem::EmbeddingModel, gguf_problem::SplitFile,
                 gguf_problem::UnknownArchitecture, gguf_problem::NoChatTemplate, gguf_problem::NotEnoughDisk,
                 gguf_problem::NotEnoughMemory, gguf_problem::DuplicateKey, gguf_problem::IncompleteFile,
                 gguf_problem::NoTensors, gguf_problem::DamagedTensorTable>;

// "models.import.problem.vision_projector", "….embedding", "….split", "….architecture", "….no_template",
// "….disk", "….memory", "….duplicate_key", "….incomplete", "….no_tensors", and for a damaged tensor table
// "….tensor_" followed by its fault: "count", "alignment", "name", "duplicate_name", "dimensions", "size",
// "type", "row" or "offset".
std::string_view import_problem_key(GgufProblem const& problem);
// The key, followed for an incomplete file by ": the file ends at {size} bytes, but its tensor data needs
// {needed}: it is incomplete or damaged", and for a damaged tensor table by ": " and its detail: the text
// of an import refused for the problem.
std::string import_problem_text(GgufProblem const& problem);
// {"kind": …, then the variant's fields}.
core::OrderedJson gguf_problem_json(GgufProblem const& problem);

struct GgufInspection {
    std::string file_name;
    std::uint64_t file_size_bytes = 0;
    std::string name;
    std::string architecture; // may be empty
    std::optional<std::string> size_label;
    Quantization quantization = Quantization::Other;
    std::string quantization_label;
    std::optional<std::uint32_t> context_length;
    std::optional<std::string> license;
    std::optional<std::string> organization;
    std::vector<std::string> languages;
    bool has_chat_template = false;
    ThinkingSupport thinking = ThinkingSupport::No;
    std::optional<Sampling> sampling;
    std::uint64_t estimated_memory_bytes = 0;
    std::vector<GgufProblem> problems; // empty when the file can be added

    bool operator==(GgufInspection const&) const = default;
};

// The sixteen fields in order.
core::OrderedJson gguf_inspection_json(GgufInspection const& inspection);

// The record for a header's facts. Problems in order: a repeated key, projector or embedding model, split file,
// architecture (not asked for a projector), missing chat template (not for a projector or embedding
// model). Estimate: file + cache for min(context, 8192) tokens (512 MiB when the geometry is unknown)
// + 320 MiB, saturating.
GgufInspection classify_model_file(GgufFacts const& facts, std::string_view file_name, std::uint64_t file_size,
                                   ArchitectureCheck const& architecture_check);

// A local file: its header, its tensor table, its size (links followed) and its name. A damaged tensor
// table, a file shorter than its tensor data needs or one without tensors has that problem first. The
// header reader's failures pass through; metadata that cannot be read is Io.
[[nodiscard]] core::Result<GgufInspection> inspect_gguf(std::filesystem::path const& path,
                                                        ArchitectureCheck const& architecture_check);

// Lower-case ASCII letters and digits, runs of anything else as one "-", none at either end, at most
// `limit` characters; "model" when nothing is left.
std::string model_slug(std::string_view text, std::size_t limit);

// A descriptor for an inspected local file: source imported, no digest or address, the default profile
// with the file's thinking style and sampling.
ModelDescriptor descriptor_from_inspection(GgufInspection const& inspection, std::string id);

// What the machine tells about a file offered for import.
struct MachineFacts {
    hardware::HardwareProfile hardware;
    hardware::MemoryPolicy memory_policy = hardware::MemoryPolicy::Balanced;
    std::optional<std::uint64_t> free_disk_bytes; // of the volume that holds the models folder
};

// The inspection of a local file with its fit on this machine.
struct GgufFileReport {
    GgufInspection inspection; // with the memory and disk problems of this machine
    hardware::FitVerdict fit = hardware::FitVerdict::Unknown;
    std::optional<std::uint32_t> memory_class_gb;
    std::optional<std::uint64_t> free_disk_bytes;

    bool operator==(GgufFileReport const&) const = default;
};

// The sixteen fields, then fit, memory_class_gb and free_disk_bytes.
core::OrderedJson gguf_file_report_json(GgufFileReport const& report);

// The file offered for import, judged against this machine. A path that is blank after trimming is
// InvalidInput "the path must not be empty"; the path is otherwise used as given. `machine` is asked only
// after the header was read; its failure (the settings cannot be read) is returned.
[[nodiscard]] core::Result<GgufFileReport>
inspect_gguf_file(std::string_view path, ArchitectureCheck const& architecture_check,
                  std::function<core::Result<MachineFacts>()> const& machine);

} // namespace quelvarn::models
