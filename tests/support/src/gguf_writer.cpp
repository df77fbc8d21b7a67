/*
 * Builds GGUF files byte by byte for tests and reads back the key/value entries of existing ones.
 * GgufWriter keeps each entry already encoded, plus each tensor's raw data. header() writes magic,
 * version, counts and entries, and bytes() appends the tensor table, padding and the data, each
 * tensor aligned to 32 bytes. read_gguf_entries walks a file with the bounds-checked ByteCursor
 * and keeps each value's raw bytes, which lets tiny_llama_model copy a vocabulary file's tokenizer
 * entries verbatim into a small llama model with seeded random weights. header_for_file sizes a
 * header to a chosen file length, and write_sparse_file writes a file whose middle is left as a
 * hole.
 */
#include <test_support/gguf_writer.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include <core/fd.h>

namespace quelvarn::test {

namespace {

// Tensor offsets and padding use this, and tiny_llama_model writes it as general.alignment so
// readers place the data the same way.
constexpr std::uint64_t kAlignment = 32;

std::size_t element_bytes(GgmlType type) {
    // Any type other than F32 counts as two bytes, matching WeightMaker, which writes halves for
    // every non-F32 type.
    return type == GgmlType::F32 ? 4 : 2;
}

void pad_to_alignment(std::string& bytes) {
    // Zero-pads to the next multiple of 32: a 45-byte string grows to 64, and a 64-byte one is
    // unchanged.
    while (bytes.size() % kAlignment != 0)
        bytes.push_back('\0');
}

template <typename T, typename Encode> std::string encode_all(std::vector<T> const& values, Encode encode) {
    std::string bytes;
    for (auto const& value : values)
        bytes += encode(value);
    return bytes;
}

// Reads a GGUF file held in memory; every read is bounds-checked.
class ByteCursor {
public:
    explicit ByteCursor(std::string_view bytes)
        : m_bytes(bytes) {}

    // Checked as count > size - offset, which cannot wrap because offset never passes size, so a
    // huge length read from a corrupt file fails instead of wrapping around.
    core::Result<std::string_view> take(std::uint64_t count) {
        if (count > m_bytes.size() - m_offset)
            return core::fail(core::CoreError::invalid_input("truncated GGUF file"));
        auto piece = m_bytes.substr(m_offset, static_cast<std::size_t>(count));
        m_offset += static_cast<std::size_t>(count);
        return piece;
    }

    // Assembles little-endian bytes whatever the host order; for signed T the final cast gives
    // back the two's complement value. T is at most 8 bytes.
    template <typename T> core::Result<T> number() {
        auto piece = TRY(take(sizeof(T)));
        std::uint64_t value = 0;
        for (std::size_t index = 0; index < sizeof(T); ++index)
            value |= std::uint64_t(static_cast<unsigned char>(piece[index])) << (8 * index);
        return static_cast<T>(value);
    }

    std::size_t offset() const { return m_offset; }
    std::string_view bytes() const { return m_bytes; }

private:
    std::string_view m_bytes;
    std::size_t m_offset = 0;
};

core::Result<std::string> read_string(ByteCursor& cursor) {
    // A string is a u64 length followed by that many bytes, with no terminator.
    auto length = TRY(cursor.number<std::uint64_t>());
    return std::string(TRY(cursor.take(length)));
}

std::uint64_t scalar_bytes(std::uint32_t type) {
    switch (static_cast<GgufType>(type)) {
    case GgufType::Uint8:
    case GgufType::Int8:
    case GgufType::Bool:
        return 1;
    case GgufType::Uint16:
    case GgufType::Int16:
        return 2;
    case GgufType::Uint32:
    case GgufType::Int32:
    case GgufType::Float32:
        return 4;
    case GgufType::Uint64:
    case GgufType::Int64:
    case GgufType::Float64:
        return 8;
    // Strings, arrays and unknown types give 0, which pass_value treats as not fixed-size.
    default:
        return 0;
    }
}

// Skips one value without keeping it: scalars by their size, strings by their length, and arrays
// by recursing once per element, so nested arrays work. An array whose count is 0 passes whatever
// its element type.
core::Status pass_value(ByteCursor& cursor, std::uint32_t type) {
    if (auto size = scalar_bytes(type)) {
        TRY(cursor.take(size));
        return {};
    }
    if (type == std::uint32_t(GgufType::String)) {
        TRY(read_string(cursor));
        return {};
    }
    if (type == std::uint32_t(GgufType::Array)) {
        auto element_type = TRY(cursor.number<std::uint32_t>());
        auto count = TRY(cursor.number<std::uint64_t>());
        for (std::uint64_t index = 0; index < count; ++index)
            TRY_VOID(pass_value(cursor, element_type));
        return {};
    }
    return core::fail(core::CoreError::unsupported(fmt::format("GGUF value type {}", type)));
}

// The element count of an encoded string array, or 0.
std::uint64_t string_array_count(GgufEntry const& entry) {
    // The twelve bytes are the array's 4-byte element type and 8-byte count; the elements
    // themselves are not checked.
    if (entry.type != std::uint32_t(GgufType::Array) || entry.value_bytes.size() < 12)
        return 0;
    ByteCursor cursor(entry.value_bytes);
    auto element_type = cursor.number<std::uint32_t>();
    auto count = cursor.number<std::uint64_t>();
    // A wrong element type or a failed read gives 0, the same as an empty list.
    return element_type && *element_type == std::uint32_t(GgufType::String) && count ? *count : 0;
}

// Makes tensor data from one mt19937_64 stream seeded by the caller, so the same seed and call
// order give the same weights with the same standard library.
class WeightMaker {
public:
    WeightMaker(std::uint64_t seed, GgmlType type)
        : m_random(seed)
        , m_type(type) {}

    std::string random(std::uint64_t count) {
        // Values are uniform in [-0.05, 0.05) and written as F32 or as rounded halves, following
        // the maker's type.
        std::uniform_real_distribution<float> spread(-0.05f, 0.05f);
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(count * element_bytes(m_type)));
        for (std::uint64_t index = 0; index < count; ++index)
            bytes += encode(spread(m_random), m_type);
        return bytes;
    }

    // Always four-byte floats whatever the type, for the norm tensors that are declared F32.
    static std::string ones(std::uint64_t count) {
        std::string bytes;
        for (std::uint64_t index = 0; index < count; ++index)
            bytes += le(1.0f);
        return bytes;
    }

    GgmlType type() const { return m_type; }

private:
    static std::string encode(float value, GgmlType type) {
        return type == GgmlType::F32 ? le(value) : le(float_to_half(value));
    }

    std::mt19937_64 m_random;
    GgmlType m_type;
};

} // namespace

std::string gguf_string(std::string_view text) {
    // A GGUF string is a u64 byte length followed by the bytes, so "ab" encodes as 10 bytes.
    return le(std::uint64_t(text.size())) + std::string(text);
}

// Converts to IEEE half precision with round-to-nearest-even, handling infinity, NaN, overflow and
// subnormals by hand.
std::uint16_t float_to_half(float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t sign = (bits >> 16) & 0x8000;
    std::uint32_t exponent = (bits >> 23) & 0xFF;
    std::uint32_t mantissa = bits & 0x7FFFFF;
    // An all-ones exponent means infinity stays infinity, and any NaN gets a set mantissa bit so
    // it cannot turn into infinity when its low bits are dropped.
    if (exponent == 0xFF)
        return static_cast<std::uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 : 0));
    // Rebiases from 127 to 15: 1.0f has exponent 127, which gives 15 and the result 15 << 10 =
    // 0x3C00.
    int half_exponent = int(exponent) - 127 + 15;
    // A value too large for half gives signed infinity: 65536.0f has exponent 143, which gives 31.
    if (half_exponent >= 0x1F)
        return static_cast<std::uint16_t>(sign | 0x7C00);
    if (half_exponent <= 0) {
        // Values below half the smallest subnormal round to signed zero.
        if (half_exponent < -10)
            return static_cast<std::uint16_t>(sign);
        // Restores the implicit leading bit; shift = 14 - half_exponent scales it to units of
        // 2^-24. For 2^-15, half_exponent is 0, shift is 14 and 0x800000 >> 14 = 0x200, which is
        // 2^9 * 2^-24 = 2^-15.
        mantissa |= 0x800000;
        auto shift = static_cast<std::uint32_t>(14 - half_exponent);
        std::uint32_t half = mantissa >> shift;
        std::uint32_t rest = mantissa & ((1u << shift) - 1);
        std::uint32_t halfway = 1u << (shift - 1);
        // Rounds up past halfway, and at exactly halfway only when rounding up makes the result
        // even.
        if (rest > halfway || (rest == halfway && (half & 1)))
            ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (std::uint32_t(half_exponent) << 10) | (mantissa >> 13);
    // These are the 13 dropped mantissa bits; 0x1000 is exactly half of the last kept bit.
    std::uint32_t rest = mantissa & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1)))
        ++half; // may carry into the exponent, which is the correct rounding
    return static_cast<std::uint16_t>(sign | half);
}

// The layout is the name as a GGUF string, a u32 dimension count, each dimension as a u64, a u32
// type and a u64 offset into the data section.
std::string gguf_tensor_entry(std::string_view name, std::vector<std::uint64_t> const& dims, std::uint32_t type,
                              std::uint64_t offset) {
    auto bytes = gguf_string(name) + le(std::uint32_t(dims.size()));
    for (auto dim : dims)
        bytes += le(dim);
    return bytes + le(type) + le(offset);
}

// Setters return the writer so that calls chain.
GgufWriter& GgufWriter::version(std::uint32_t value) {
    m_version = value;
    return *this;
}

// Overrides the tensor count header() writes, which otherwise follows the tensors added; the table
// written by bytes() is not affected.
GgufWriter& GgufWriter::tensor_count(std::uint64_t value) {
    m_tensor_count = value;
    return *this;
}

// Overrides the entry count header() writes; the entries themselves stay the same.
GgufWriter& GgufWriter::entry_count(std::uint64_t value) {
    m_entry_count = value;
    return *this;
}

GgufWriter& GgufWriter::magic(std::string bytes) {
    m_magic = std::move(bytes);
    return *this;
}

GgufWriter& GgufWriter::entry(std::string_view key, GgufType type, std::string value_bytes) {
    return raw(key, std::uint32_t(type), std::move(value_bytes));
}

// Writes key, type and value bytes exactly as given, without checking that they agree, and adds
// one to the default entry count.
GgufWriter& GgufWriter::raw(std::string_view key, std::uint32_t type, std::string value_bytes) {
    m_entries.push_back(gguf_string(key) + le(type) + value_bytes);
    return *this;
}

GgufWriter& GgufWriter::u8(std::string_view key, std::uint8_t value) {
    return entry(key, GgufType::Uint8, le(value));
}
GgufWriter& GgufWriter::i8(std::string_view key, std::int8_t value) {
    return entry(key, GgufType::Int8, le(value));
}
GgufWriter& GgufWriter::u16(std::string_view key, std::uint16_t value) {
    return entry(key, GgufType::Uint16, le(value));
}
GgufWriter& GgufWriter::i16(std::string_view key, std::int16_t value) {
    return entry(key, GgufType::Int16, le(value));
}
GgufWriter& GgufWriter::u32(std::string_view key, std::uint32_t value) {
    return entry(key, GgufType::Uint32, le(value));
}
GgufWriter& GgufWriter::i32(std::string_view key, std::int32_t value) {
    return entry(key, GgufType::Int32, le(value));
}
GgufWriter& GgufWriter::f32(std::string_view key, float value) {
    return entry(key, GgufType::Float32, le(value));
}
GgufWriter& GgufWriter::boolean(std::string_view key, bool value) {
    return entry(key, GgufType::Bool, le(std::uint8_t(value ? 1 : 0)));
}
GgufWriter& GgufWriter::text(std::string_view key, std::string_view value) {
    return entry(key, GgufType::String, gguf_string(value));
}
GgufWriter& GgufWriter::u64(std::string_view key, std::uint64_t value) {
    return entry(key, GgufType::Uint64, le(value));
}
GgufWriter& GgufWriter::i64(std::string_view key, std::int64_t value) {
    return entry(key, GgufType::Int64, le(value));
}
GgufWriter& GgufWriter::f64(std::string_view key, double value) {
    return entry(key, GgufType::Float64, le(value));
}

GgufWriter& GgufWriter::array(std::string_view key, std::uint32_t element_type, std::uint64_t count,
                              std::string elements) {
    // The count is written as given and is not checked against elements.
    return entry(key, GgufType::Array, le(element_type) + le(count) + elements);
}

GgufWriter& GgufWriter::bools(std::string_view key, std::vector<bool> const& values) {
    // One byte per flag, 1 or 0.
    std::string bytes;
    for (bool value : values)
        bytes.push_back(value ? '\1' : '\0');
    return array(key, std::uint32_t(GgufType::Bool), values.size(), std::move(bytes));
}

GgufWriter& GgufWriter::strings(std::string_view key, std::vector<std::string> const& values) {
    return array(key, std::uint32_t(GgufType::String), values.size(),
                 encode_all(values, [](std::string const& value) { return gguf_string(value); }));
}

GgufWriter& GgufWriter::u32s(std::string_view key, std::vector<std::uint32_t> const& values) {
    return array(key, std::uint32_t(GgufType::Uint32), values.size(), encode_all(values, le<std::uint32_t>));
}

GgufWriter& GgufWriter::i32s(std::string_view key, std::vector<std::int32_t> const& values) {
    return array(key, std::uint32_t(GgufType::Int32), values.size(), encode_all(values, le<std::int32_t>));
}

GgufWriter& GgufWriter::f32s(std::string_view key, std::vector<float> const& values) {
    return array(key, std::uint32_t(GgufType::Float32), values.size(), encode_all(values, le<float>));
}

// Data is kept as given and is checked against the dims and type only in bytes().
GgufWriter& GgufWriter::tensor(std::string name, std::vector<std::uint64_t> dims, GgmlType type, std::string data) {
    m_tensors.push_back({std::move(name), std::move(dims), type, std::move(data)});
    return *this;
}

std::string GgufWriter::header() const {
    // Writes the magic, a u32 version, a u64 tensor count and a u64 entry count, then each entry
    // in the order added.
    std::string bytes = m_magic + le(m_version) + le(m_tensor_count.value_or(m_tensors.size())) +
                        le(m_entry_count.value_or(m_entries.size()));
    for (auto const& encoded : m_entries)
        bytes += encoded;
    return bytes;
}

std::string GgufWriter::bytes() const {
    auto bytes = header();
    std::uint64_t offset = 0;
    for (auto const& tensor : m_tensors) {
        // An empty dims list gives one element.
        std::uint64_t elements = 1;
        for (auto dim : tensor.dims)
            elements *= dim;
        // Each tensor's data must be element count × element size: dims {4, 3} as F16 need 24
        // bytes, and anything else makes bytes() throw std::invalid_argument.
        if (elements * element_bytes(tensor.type) != tensor.data.size())
            throw std::invalid_argument("tensor " + tensor.name + " has the wrong amount of data");
        bytes += gguf_tensor_entry(tensor.name, tensor.dims, std::uint32_t(tensor.type), offset);
        // Offsets are relative to the start of the data section, and each slot is rounded up to
        // 32, so 24 bytes of data move the next offset to 32.
        offset += (tensor.data.size() + kAlignment - 1) / kAlignment * kAlignment;
    }
    // Padding the table and each tensor's data keeps every tensor at the offset written in the
    // table.
    pad_to_alignment(bytes);
    for (auto const& tensor : m_tensors) {
        bytes += tensor.data;
        pad_to_alignment(bytes);
    }
    return bytes;
}

// Returns the header, one tensor entry and padding, sized so that a file of file_bytes in total
// holds this prefix followed by one tensor of one-byte elements that fills the rest.
std::string GgufWriter::header_for_file(std::uint64_t file_bytes) const {
    constexpr std::uint32_t kI8 = 24; // one byte per element, so any length of data is whole elements
    // Works on a copy, so the writer's own tensors and counts are untouched; the entries are kept
    // and the tensors are replaced by one.
    GgufWriter prefix = *this;
    prefix.m_tensors.clear();
    prefix.m_tensor_count = 1;
    auto made = [&](std::uint64_t elements) {
        auto bytes = prefix.header() + gguf_tensor_entry("weights", {elements}, kI8, 0);
        pad_to_alignment(bytes);
        return bytes;
    };
    // The table's length does not depend on the element count it states.
    auto const length = made(0).size();
    // For example, a 256-byte prefix with file_bytes 1000 states 744 elements, and a file no
    // bigger than the prefix states 0.
    return made(file_bytes > length ? file_bytes - length : 0);
}

core::Status GgufWriter::write(std::filesystem::path const& path) const {
    // The whole file is built in memory first, so bytes() may throw before anything is written.
    return core::write_file_atomic(path, bytes());
}

core::Result<std::vector<GgufEntry>> read_gguf_entries(std::filesystem::path const& path) {
    // Reads only the header and the key/value entries; the tensor table after them is never
    // parsed.
    auto content = TRY(core::read_file(path));
    ByteCursor cursor(content);
    if (TRY(cursor.take(4)) != "GGUF")
        return core::fail(core::CoreError::invalid_input(path.string() + " is not a GGUF file"));
    auto version = TRY(cursor.number<std::uint32_t>());
    if (version != 2 && version != 3)
        return core::fail(core::CoreError::unsupported(fmt::format("GGUF version {}", version)));
    // The tensor count is read only to move past it.
    TRY(cursor.number<std::uint64_t>());
    auto count = TRY(cursor.number<std::uint64_t>());
    std::vector<GgufEntry> entries;
    for (std::uint64_t index = 0; index < count; ++index) {
        GgufEntry entry;
        entry.key = TRY(read_string(cursor));
        entry.type = TRY(cursor.number<std::uint32_t>());
        auto start = cursor.offset();
        // value_bytes keeps the value's raw encoding without key and type, array header included,
        // so raw() can write it back unchanged.
        TRY_VOID(pass_value(cursor, entry.type));
        entry.value_bytes = std::string(cursor.bytes().substr(start, cursor.offset() - start));
        entries.push_back(std::move(entry));
    }
    return entries;
}

core::Result<GgufWriter> tiny_llama_model(TinyLlamaSpec const& spec) {
    // The vocabulary file supplies the token list and every tokenizer entry, and its token count
    // sets the widths of the embedding and output tensors. If the tokens key appears more than
    // once, the last one wins.
    auto vocabulary = TRY(read_gguf_entries(spec.vocabulary));
    std::uint64_t vocab_size = 0;
    for (auto const& entry : vocabulary)
        if (entry.key == "tokenizer.ggml.tokens")
            vocab_size = string_array_count(entry);
    if (vocab_size == 0)
        return core::fail(core::CoreError::invalid_input(spec.vocabulary.string() + " has no token list"));
    // Both head counts must be nonzero and head_count must divide embedding_length. For example,
    // embedding 64 with 4 heads gives a head size of 16, and 2 kv heads give a kv width of 32.
    if (spec.head_count == 0 || spec.head_count_kv == 0 || spec.embedding_length % spec.head_count != 0)
        return core::fail(core::CoreError::invalid_input("the head counts do not divide the embedding length"));

    std::uint64_t const embedding = spec.embedding_length;
    std::uint64_t const head_size = embedding / spec.head_count;
    std::uint64_t const kv_width = head_size * spec.head_count_kv;
    std::uint64_t const feed_forward = spec.feed_forward_length;

    GgufWriter writer;
    writer.text("general.architecture", "llama")
        .text("general.name", spec.name)
        .u32("general.file_type", spec.weight_type == GgmlType::F32 ? 0 : 1)
        .u32("general.alignment", std::uint32_t(kAlignment))
        .u32("llama.context_length", spec.context_length)
        .u32("llama.embedding_length", spec.embedding_length)
        .u32("llama.block_count", spec.block_count)
        .u32("llama.feed_forward_length", spec.feed_forward_length)
        .u32("llama.attention.head_count", spec.head_count)
        .u32("llama.attention.head_count_kv", spec.head_count_kv)
        .u32("llama.rope.dimension_count", std::uint32_t(head_size))
        .f32("llama.rope.freq_base", 10000.0f)
        .f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .u32("llama.vocab_size", std::uint32_t(vocab_size));
    // Tokenizer entries are copied with their original types and bytes, except the chat template,
    // which is replaced by the spec's.
    for (auto const& entry : vocabulary)
        if (entry.key.starts_with("tokenizer.") && entry.key != "tokenizer.chat_template")
            writer.raw(entry.key, entry.type, entry.value_bytes);
    writer.text("tokenizer.chat_template", spec.chat_template);

    // One generator serves every tensor in the order below, so reordering or adding a tensor
    // changes all weights made after it for the same seed.
    WeightMaker weights(spec.seed, spec.weight_type);
    auto type = weights.type();
    writer.tensor("token_embd.weight", {embedding, vocab_size}, type, weights.random(embedding * vocab_size));
    // Norm weights are always F32 ones, whatever the weight type.
    writer.tensor("output_norm.weight", {embedding}, GgmlType::F32, WeightMaker::ones(embedding));
    writer.tensor("output.weight", {embedding, vocab_size}, type, weights.random(embedding * vocab_size));
    for (std::uint32_t layer = 0; layer < spec.block_count; ++layer) {
        auto name = [layer](std::string_view part) { return fmt::format("blk.{}.{}.weight", layer, part); };
        writer.tensor(name("attn_norm"), {embedding}, GgmlType::F32, WeightMaker::ones(embedding));
        writer.tensor(name("attn_q"), {embedding, embedding}, type, weights.random(embedding * embedding));
        writer.tensor(name("attn_k"), {embedding, kv_width}, type, weights.random(embedding * kv_width));
        writer.tensor(name("attn_v"), {embedding, kv_width}, type, weights.random(embedding * kv_width));
        writer.tensor(name("attn_output"), {embedding, embedding}, type, weights.random(embedding * embedding));
        writer.tensor(name("ffn_norm"), {embedding}, GgmlType::F32, WeightMaker::ones(embedding));
        writer.tensor(name("ffn_gate"), {embedding, feed_forward}, type, weights.random(embedding * feed_forward));
        // ffn_down has its dims the other way round, with the same element count.
        writer.tensor(name("ffn_down"), {feed_forward, embedding}, type, weights.random(embedding * feed_forward));
        writer.tensor(name("ffn_up"), {embedding, feed_forward}, type, weights.random(embedding * feed_forward));
    }
    return writer;
}

void write_binary_file(std::filesystem::path const& path, std::string_view bytes) {
    // Creates missing parent directories, truncates any existing file, and throws
    // std::runtime_error if the write fails.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_sparse_file(std::filesystem::path const& path, std::string_view head, std::uint64_t hole_bytes,
                       std::string_view tail) {
    write_binary_file(path, head);
    // Reopening in in|out mode keeps the head instead of truncating it, and seeking past the end
    // before writing the tail leaves a gap that reads as zeros. With 100 head bytes and a
    // 1000-byte hole, the tail starts at offset 1100; with an empty tail nothing is written past
    // the head, and the file keeps the head's size.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(head.size() + hole_bytes));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace quelvarn::test
