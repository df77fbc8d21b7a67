#pragma once
// Builds GGUF files for tests: fixture headers with any value type (valid or not) and whole small models.
//
// Fixture headers:
//     auto bytes = GgufWriter()
//                      .text("general.architecture", "llama")
//                      .u32("llama.block_count", 32)
//                      .strings("general.languages", {"en", "de"})
//                      .header();                       // magic … last metadata entry
//     write_binary_file(dir / "m.gguf", bytes.substr(0, 20)); // a truncated copy for error tests
//
// Entries are written in the order they are added; a key may be added twice. `version`, `tensor_count` and
// `entry_count` override the header fields (the entry count defaults to the entries added), and `raw`
// writes any type code followed by any bytes, so unsupported types and broken values are easy to make.
// The `le` and `gguf_string` helpers encode values for `raw`.
//
// Whole models: `tiny_llama_model` makes a llama-architecture model with a few layers of random f32 or f16
// weights, its tokenizer copied from a vocabulary GGUF file and a chat template; `bytes()` or `write()`
// give the complete file (header, tensor table, aligned tensor data).
//
// Not thread-safe; use one writer per thread.

#include <bit>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <core/error.h>

namespace quelvarn::test {

enum class GgufType : std::uint32_t {
    Uint8 = 0,
    Int8 = 1,
    Uint16 = 2,
    Int16 = 3,
    Uint32 = 4,
    Int32 = 5,
    Float32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    Uint64 = 10,
    Int64 = 11,
    Float64 = 12,
};

// Tensor element types of the weights the writer can make.
enum class GgmlType : std::uint32_t { F32 = 0, F16 = 1 };

// The little-endian bytes of an integer or floating-point value.
template <typename T> std::string le(T value) {
    using Bits =
        std::conditional_t<sizeof(T) == 8, std::uint64_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t,
                                              std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint8_t>>>;
    auto bits = std::bit_cast<Bits>(value);
    std::string bytes(sizeof(T), '\0');
    for (std::size_t index = 0; index < sizeof(T); ++index)
        bytes[index] = static_cast<char>((std::uint64_t(bits) >> (8 * index)) & 0xFF);
    return bytes;
}

// A GGUF string: u64 length, then the bytes.
std::string gguf_string(std::string_view text);

// One entry of a tensor table as written (name, dimensions, type, data offset), for tables made by hand.
std::string gguf_tensor_entry(std::string_view name, std::vector<std::uint64_t> const& dims, std::uint32_t type,
                              std::uint64_t offset);

// IEEE half precision, rounded to nearest even.
std::uint16_t float_to_half(float value);

class GgufWriter {
public:
    explicit GgufWriter(std::uint32_t version = 3)
        : m_version(version) {}

    GgufWriter& version(std::uint32_t value);
    GgufWriter& tensor_count(std::uint64_t value);
    GgufWriter& entry_count(std::uint64_t value);
    // Overrides the magic (any length: a short one makes a too-small file).
    GgufWriter& magic(std::string bytes);

    GgufWriter& u8(std::string_view key, std::uint8_t value);
    GgufWriter& i8(std::string_view key, std::int8_t value);
    GgufWriter& u16(std::string_view key, std::uint16_t value);
    GgufWriter& i16(std::string_view key, std::int16_t value);
    GgufWriter& u32(std::string_view key, std::uint32_t value);
    GgufWriter& i32(std::string_view key, std::int32_t value);
    GgufWriter& f32(std::string_view key, float value);
    GgufWriter& boolean(std::string_view key, bool value);
    GgufWriter& text(std::string_view key, std::string_view value);
    GgufWriter& u64(std::string_view key, std::uint64_t value);
    GgufWriter& i64(std::string_view key, std::int64_t value);
    GgufWriter& f64(std::string_view key, double value);

    GgufWriter& bools(std::string_view key, std::vector<bool> const& values);
    GgufWriter& strings(std::string_view key, std::vector<std::string> const& values);
    GgufWriter& u32s(std::string_view key, std::vector<std::uint32_t> const& values);
    GgufWriter& i32s(std::string_view key, std::vector<std::int32_t> const& values);
    GgufWriter& f32s(std::string_view key, std::vector<float> const& values);
    // An array header with any element type and count, followed by `elements` as given.
    GgufWriter& array(std::string_view key, std::uint32_t element_type, std::uint64_t count, std::string elements);

    // Any value type code followed by any value bytes.
    GgufWriter& raw(std::string_view key, std::uint32_t type, std::string value_bytes);

    // A tensor; `data` holds its elements (size checked against the dimensions when the file is made).
    GgufWriter& tensor(std::string name, std::vector<std::uint64_t> dims, GgmlType type, std::string data);

    std::size_t entries() const { return m_entries.size(); }

    // Magic, version, counts and the metadata entries.
    std::string header() const;
    // The header, then a table of one tensor of single-byte elements (the tensors added are left out),
    // padded: the start of a file of `file_bytes` bytes whose rest is that tensor's data, for a large
    // model written in pieces (at least the prefix itself).
    std::string header_for_file(std::uint64_t file_bytes) const;
    // The whole file: the header, the tensor table, padding to 32 bytes and the aligned tensor data.
    std::string bytes() const;
    [[nodiscard]] core::Status write(std::filesystem::path const& path) const;

private:
    struct Tensor {
        std::string name;
        std::vector<std::uint64_t> dims;
        GgmlType type;
        std::string data;
    };

    GgufWriter& entry(std::string_view key, GgufType type, std::string value_bytes);

    std::uint32_t m_version;
    std::string m_magic = "GGUF";
    std::optional<std::uint64_t> m_tensor_count;
    std::optional<std::uint64_t> m_entry_count;
    std::vector<std::string> m_entries; // key, type and value, encoded
    std::vector<Tensor> m_tensors;
};

// One metadata entry of an existing GGUF file, its value kept as encoded.
struct GgufEntry {
    std::string key;
    std::uint32_t type;
    std::string value_bytes;
};

// Every metadata entry of a GGUF file (versions 2 and 3), in file order.
[[nodiscard]] core::Result<std::vector<GgufEntry>> read_gguf_entries(std::filesystem::path const& path);

struct TinyLlamaSpec {
    std::filesystem::path vocabulary; // a GGUF file whose "tokenizer.*" entries are copied
    std::string chat_template;        // stored as tokenizer.chat_template (replacing any copied one)
    std::string name = "tiny-llama";
    std::uint32_t block_count = 2;
    std::uint32_t embedding_length = 64;
    std::uint32_t head_count = 4;
    std::uint32_t head_count_kv = 2;
    std::uint32_t feed_forward_length = 128;
    std::uint32_t context_length = 512;
    GgmlType weight_type = GgmlType::F32; // norms stay f32
    std::uint64_t seed = 1;
};

// A loadable llama-architecture model with random weights (uniform in ±0.05, norms 1.0). Fails when the
// vocabulary file cannot be read or has no "tokenizer.ggml.tokens" string array.
[[nodiscard]] core::Result<GgufWriter> tiny_llama_model(TinyLlamaSpec const& spec);

// Writes bytes as they are (no text conversion), creating parent folders.
void write_binary_file(std::filesystem::path const& path, std::string_view bytes);
// `head`, then a hole of `hole_bytes` that reads as zeros and takes no disk, then `tail`: a file with a
// table too long to write out, such as a million tensor entries before the one a test is about.
void write_sparse_file(std::filesystem::path const& path, std::string_view head, std::uint64_t hole_bytes,
                       std::string_view tail);

} // namespace quelvarn::test
