#pragma once
// The facts a GGUF header (versions 2 and 3) gives about a model, read up to the end of its metadata.
// Pure functions over files; any thread; read_gguf_facts blocks on file reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <core/error.h>
#include <models/model_records.h>

namespace quelvarn::models {

inline constexpr std::uint64_t kGgufMaxEntries = 100'000;
inline constexpr std::uint64_t kGgufMaxHeaderBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxStringBytes = 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxArrayElements = 1024 * 1024;
inline constexpr std::uint64_t kGgufMaxKeptFlags = 4096;
inline constexpr std::uint64_t kGgufMaxKeptTexts = 256;
inline constexpr std::uint64_t kGgufMaxTensors = 1'000'000; // far past any model; a longer table is refused unread
inline constexpr std::uint32_t kGgmlMaxDims = 4;
inline constexpr std::uint64_t kGgmlMaxName = 64; // llama.cpp's tensor names are shorter
inline constexpr std::uint64_t kGgufDefaultAlignment = 32;

// Texts are trimmed and never empty; numbers hold a value only when the entry fits the field.
// Fields read under the architecture's prefix are empty when the architecture is.
struct GgufFacts {
    std::string architecture; // empty when absent, blank or not text
    std::vector<std::string> languages;
    std::vector<bool> sliding_window_pattern;
    std::optional<std::uint32_t> block_count;
    std::optional<std::uint32_t> head_count;
    std::optional<std::uint32_t> head_count_kv;
    std::optional<std::uint32_t> embedding_length;
    std::optional<std::uint32_t> key_length;
    std::optional<std::uint32_t> value_length;
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint32_t> vocab_size;
    std::optional<std::uint32_t> full_attention_interval;
    std::optional<std::uint32_t> nextn_predict_layers;
    std::optional<std::uint32_t> sliding_window;
    std::optional<std::uint32_t> key_length_swa;
    std::optional<std::uint32_t> value_length_swa;
    std::optional<std::uint32_t> shared_kv_layers;
    std::optional<std::uint32_t> ssm_inner_size;
    std::optional<std::uint32_t> ssm_state_size;
    std::optional<std::uint32_t> ssm_conv_kernel;
    std::optional<std::uint32_t> ssm_group_count;
    std::optional<std::string> name;
    std::optional<std::string> size_label;
    std::optional<std::string> license;
    std::optional<std::string> organization;
    std::optional<std::string> model_type;
    std::optional<std::uint32_t> file_type;
    std::optional<std::string> chat_template;
    std::optional<float> sampling_temp; // finite after narrowing to 32 bits, else none
    std::optional<float> sampling_top_p;
    std::optional<std::uint32_t> sampling_top_k;
    std::optional<std::uint32_t> split_count;
    std::optional<std::uint32_t> pooling_type;
    // The first key the header holds twice, as an excerpt: the facts take its later value, but llama.cpp
    // refuses to load such a file.
    std::optional<std::string> duplicate_key;

    bool operator==(GgufFacts const&) const = default;
};

// Reads the header through a 64 KiB buffer. Tokenizer tables ("tokenizer.ggml.*") and arrays that are not
// kept are passed by seeking, never read into memory; every count and length is bounded before use.
// Failures: Io when the file cannot be opened or a seek fails; InvalidInput or Unsupported for a header that
// is not a readable GGUF header, with the texts "file is too small to be GGUF", "truncated GGUF header",
// "big-endian GGUF files are not supported", …
[[nodiscard]] core::Result<GgufFacts> read_gguf_facts(std::filesystem::path const& path);

// What llama.cpp refuses in a tensor table (and in the alignment its data follows): a tensor count the
// file cannot hold (or, unread, one above kGgufMaxTensors), an alignment that is not a power of two
// stored as a 32-bit number, a tensor name of 64 bytes or more, or one used twice, more than four
// dimensions, more elements or bytes than it can count, a type outside its table or withdrawn, a row that
// is not whole blocks of its type, and data that does not start where the aligned sizes of the tensors
// before it end.
enum class TensorTableFault { Count, Alignment, Name, DuplicateName, Dimensions, Size, Type, Row, Offset };

struct TensorTableProblem {
    TensorTableFault fault = TensorTableFault::Count;
    std::string detail; // which tensor and why, in English, for the command line and failure texts
    bool operator==(TensorTableProblem const&) const = default;
};

// A whole local file as its header describes it: the facts, and where its tensor data must end.
struct GgufLayout {
    GgufFacts facts;
    std::uint64_t tensor_count = 0;
    // The end of the tensor table rounded up to the file's alignment, plus the furthest end of a tensor's
    // data: a whole file is at least this long. None when the file holds no tensors or the table has a
    // problem.
    std::optional<std::uint64_t> tensor_data_end;
    // The first thing in the table that llama.cpp refuses, as it would find it.
    std::optional<TensorTableProblem> table_problem;
};

// read_gguf_facts, then the tensor table after the metadata. Beyond its failures: InvalidInput "the file
// ends inside its tensor table: it is incomplete or damaged".
[[nodiscard]] core::Result<GgufLayout> read_gguf_layout(std::filesystem::path const& path);

struct QuantizationLabel {
    std::string_view label; // "Q4_K_M", …, "unknown"
    Quantization quantization;
};

// The label of a llama.cpp file type; absent or above 38 gives "unknown" and `other`.
QuantizationLabel quantization_label(std::optional<std::uint32_t> file_type);

enum class ModelFileKind { ChatModel, VisionProjector, EmbeddingModel };

ModelFileKind model_file_kind(GgufFacts const& facts, std::string_view file_name);

} // namespace quelvarn::models
