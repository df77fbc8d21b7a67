/*
 * Writes a tiny Whisper model in the legacy ggml file layout for tests. The file holds a
 * hyperparameter header, an all-zero mel filter bank, a three-word vocabulary, and tensors for one
 * encoder block and one decoder block. Almost every weight is zero; only the decoder's token and
 * positional embeddings carry Hadamard rows, set so each answer position favours the next answer
 * token. write_whisper_test_model first sums the exact byte size, so it can pad to a requested
 * file length by adding one extra vocabulary word of zero bytes. Out wraps the stream and throws
 * on any failed write.
 */
#include <test_support/whisper_model_writer.h>

#include <bit>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quelvarn::test {

namespace {

constexpr std::int32_t kVocab = 51865; // the multilingual vocabulary: end-of-text is 50257
constexpr std::int32_t kAudioContext = 1500;
constexpr std::int32_t kState = 64;
constexpr std::int32_t kTextContext = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kEndOfText = 50257;
// Token ids 0 and 1 are the first two vocabulary words written below, "Hello" and " there.".
constexpr std::int32_t kHello = 0;
constexpr std::int32_t kThere = 1;
// Positions 0..3 hold the prompt (start, language, task, no timestamps); the answer follows.
constexpr std::int32_t kFirstAnswerPosition = 3;

// The values are the type codes written into each tensor header.
enum class Type : std::int32_t { F32 = 0, F16 = 1 };

struct Tensor {
    std::string name;
    std::vector<std::int32_t> shape; // innermost first, as ggml counts
    Type type;
    std::vector<float> values; // empty: all zero
};

// The product of the extents; an empty shape gives 1.
std::int64_t element_count(Tensor const& tensor) {
    std::int64_t count = 1;
    for (auto extent : tensor.shape)
        count *= extent;
    return count;
}

// Mirrors write_tensor's layout: three int32 header fields (12 bytes), one int32 per dimension,
// the name bytes, then 4 or 2 bytes per element. For decoder.ln.weight this is 12 + 4 + 17 + 64·4
// = 289.
std::int64_t tensor_bytes(Tensor const& tensor) {
    return 12 + 4 * static_cast<std::int64_t>(tensor.shape.size()) + static_cast<std::int64_t>(tensor.name.size()) +
           element_count(tensor) * (tensor.type == Type::F32 ? 4 : 2);
}

// Only 0, ±1 and ±5 occur, all exact in half precision.
std::uint16_t to_half(float value) {
    // Zero is returned directly because its zero exponent field would rebias to a negative
    // exponent.
    if (value == 0.0f)
        return 0;
    auto bits = std::bit_cast<std::uint32_t>(value);
    auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    // Rebiases the exponent from 127 to 15 and keeps the top 10 mantissa bits. For 5.0f the
    // exponent field is 129, which gives 17, and the mantissa is 0x100, so the result is 0x4500.
    auto exponent = static_cast<std::int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    auto mantissa = static_cast<std::uint16_t>((bits >> 13) & 0x3FF);
    return static_cast<std::uint16_t>(sign | (exponent << 10) | mantissa);
}

// Row k of the 64×64 Sylvester-Hadamard matrix: ±1 entries, zero mean and unit variance for k ≥ 1,
// and rows are orthogonal, so each token's row points its own way.
std::vector<float> hadamard_row(int k) {
    std::vector<float> row(kState);
    for (int j = 0; j < kState; ++j)
        row[static_cast<std::size_t>(j)] = std::popcount(static_cast<unsigned>(k & j)) % 2 ? -1.0f : 1.0f;
    return row;
}

// Appends one block's tensors under prefix, all zero. With cross set it adds a second attention
// set named cross_attn. The key projection has no bias tensor.
void add_block(std::vector<Tensor>& tensors, std::string const& prefix, bool cross) {
    auto vec = [&](std::string name, std::int32_t length) {
        // Vectors are F32 and matrices are F16, with shape {in, out} innermost first.
        tensors.push_back({prefix + name, {length}, Type::F32, {}});
    };
    auto matrix = [&](std::string name, std::int32_t in, std::int32_t out) {
        tensors.push_back({prefix + name, {in, out}, Type::F16, {}});
    };
    vec("mlp_ln.weight", kState);
    vec("mlp_ln.bias", kState);
    matrix("mlp.0.weight", kState, 4 * kState);
    vec("mlp.0.bias", 4 * kState);
    matrix("mlp.2.weight", 4 * kState, kState);
    vec("mlp.2.bias", kState);
    for (std::string attention :
         cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
        vec(attention + "_ln.weight", kState);
        vec(attention + "_ln.bias", kState);
        matrix(attention + ".query.weight", kState, kState);
        vec(attention + ".query.bias", kState);
        matrix(attention + ".key.weight", kState, kState);
        matrix(attention + ".value.weight", kState, kState);
        vec(attention + ".value.bias", kState);
        matrix(attention + ".out.weight", kState, kState);
        vec(attention + ".out.bias", kState);
    }
}

std::vector<Tensor> model_tensors() {
    std::vector<Tensor> tensors;
    // Every encoder tensor is left zero.
    tensors.push_back({"encoder.positional_embedding", {kState, kAudioContext}, Type::F32, {}});
    tensors.push_back({"encoder.conv1.weight", {3, kMels, kState}, Type::F16, {}});
    tensors.push_back({"encoder.conv1.bias", {1, kState}, Type::F32, {}});
    tensors.push_back({"encoder.conv2.weight", {3, kState, kState}, Type::F16, {}});
    tensors.push_back({"encoder.conv2.bias", {1, kState}, Type::F32, {}});
    tensors.push_back({"encoder.ln_post.weight", {kState}, Type::F32, {}});
    tensors.push_back({"encoder.ln_post.bias", {kState}, Type::F32, {}});
    add_block(tensors, "encoder.blocks.0.", false);

    int const answer[] = {kHello, kThere, kEndOfText};
    // Flattened row by row: token t's row starts at t·kState, and position p's row starts at
    // p·kState in positions.
    std::vector<float> tokens(static_cast<std::size_t>(kState) * kVocab, 0.0f);
    std::vector<float> positions(static_cast<std::size_t>(kState) * kTextContext, 0.0f);
    // Answer step s uses Hadamard row s+1 for both its token and its position. Row 0 is constant,
    // so layer norm would reduce it to zero. Because every block weight is zero, the stream is
    // token plus position embedding, scored against the token rows. At position 4, reading Hello
    // gives row1 + 5·row2, which scores 64 for Hello and 320 for there.
    for (int step = 0; step < 3; ++step) {
        auto row = hadamard_row(step + 1);
        for (int j = 0; j < kState; ++j) {
            tokens[static_cast<std::size_t>(answer[step]) * kState + j] = row[static_cast<std::size_t>(j)];
            // Five times the wanted token's row: after the final norm it outweighs the token just read.
            positions[static_cast<std::size_t>(kFirstAnswerPosition + step) * kState + j] =
                5.0f * row[static_cast<std::size_t>(j)];
        }
    }
    tensors.push_back({"decoder.positional_embedding", {kState, kTextContext}, Type::F32, std::move(positions)});
    tensors.push_back({"decoder.token_embedding.weight", {kState, kVocab}, Type::F16, std::move(tokens)});
    // Final norm weight of one and bias of zero, so the norm only rescales the stream.
    tensors.push_back({"decoder.ln.weight", {kState}, Type::F32, std::vector<float>(kState, 1.0f)});
    tensors.push_back({"decoder.ln.bias", {kState}, Type::F32, {}});
    // Added after the embeddings, so the decoder block's tensors follow them in the file.
    add_block(tensors, "decoder.blocks.0.", true);
    return tensors;
}

class Out {
public:
    explicit Out(std::filesystem::path const& path)
        : m_file(path, std::ios::binary | std::ios::trunc) {
        if (!m_file)
            throw std::runtime_error("cannot create " + path.string());
    }
    // Writes in the host's byte order.
    void i32(std::int32_t value) { bytes(&value, 4); }
    void bytes(void const* data, std::size_t size) {
        m_file.write(static_cast<char const*>(data), static_cast<std::streamsize>(size));
        if (!m_file)
            throw std::runtime_error("cannot write the whisper test model");
    }
    void zeros(std::uint64_t count) {
        // One static zero buffer written in 64 KiB pieces, so large padding needs no allocation.
        static char const empty[65536] = {};
        while (count > 0) {
            auto piece = std::min<std::uint64_t>(count, sizeof empty);
            bytes(empty, piece);
            count -= piece;
        }
    }

private:
    std::ofstream m_file;
};

void write_tensor(Out& out, Tensor const& tensor) {
    // Header order is dimension count, name length and type, then the extents, the name and the
    // data, matching tensor_bytes.
    out.i32(static_cast<std::int32_t>(tensor.shape.size()));
    out.i32(static_cast<std::int32_t>(tensor.name.size()));
    out.i32(static_cast<std::int32_t>(tensor.type));
    for (auto extent : tensor.shape)
        out.i32(extent);
    out.bytes(tensor.name.data(), tensor.name.size());
    auto const count = static_cast<std::uint64_t>(element_count(tensor));
    // Empty values become zero bytes of the right width. Otherwise values must hold count
    // elements.
    if (tensor.values.empty()) {
        out.zeros(count * (tensor.type == Type::F32 ? 4 : 2));
    } else if (tensor.type == Type::F32) {
        out.bytes(tensor.values.data(), count * 4);
    } else {
        std::vector<std::uint16_t> halves(count);
        for (std::size_t index = 0; index < count; ++index)
            halves[index] = to_half(tensor.values[index]);
        out.bytes(halves.data(), count * 2);
    }
}

} // namespace

void write_whisper_test_model(std::filesystem::path const& path, std::optional<std::uint64_t> file_bytes) {
    // The loader requires " " among the words (it suppresses a blank first token).
    std::vector<std::string> words{"Hello", " there.", " "};
    auto const tensors = model_tensors();
    // The fixed part is the 4-byte magic, eleven int32 hyperparameters, two int32 filter
    // dimensions, the filter data and the 4-byte word count. With an 80·201·4 = 64320-byte filter
    // bank, that totals 64380 bytes.
    std::uint64_t size = 4 + 11 * 4 + 8 + std::uint64_t{kMels} * kFftBins * 4 + 4;
    for (auto const& word : words)
        size += 4 + word.size();
    for (auto const& tensor : tensors)
        size += static_cast<std::uint64_t>(tensor_bytes(tensor));
    std::optional<std::uint64_t> padding;
    if (file_bytes) {
        // The padding word needs its own 4-byte length, so the minimum is size + 4. Exactly size +
        // 4 gives a zero-length padding word.
        if (*file_bytes < size + 4)
            throw std::runtime_error(fmt::format("a whisper test model needs at least {} bytes", size + 4));
        // Leaves exactly the remaining bytes as padding, so the written file matches file_bytes.
        padding = *file_bytes - size - 4;
    }

    Out out(path);
    out.i32(0x67676d6c); // "ggml"
    for (std::int32_t value : {kVocab, kAudioContext, kState, 2, 1, kTextContext, kState, 2, 1, kMels, 1})
        out.i32(value);
    out.i32(kMels);
    out.i32(kFftBins);
    out.zeros(std::uint64_t{kMels} * kFftBins * 4);
    // The count includes the padding word when there is one.
    out.i32(static_cast<std::int32_t>(words.size() + (padding ? 1 : 0)));
    for (auto const& word : words) {
        out.i32(static_cast<std::int32_t>(word.size()));
        out.bytes(word.data(), word.size());
    }
    if (padding) {
        out.i32(static_cast<std::int32_t>(*padding));
        out.zeros(*padding);
    }
    // Tensors follow in model_tensors order, and the file ends after the last one.
    for (auto const& tensor : tensors)
        write_tensor(out, tensor);
}

} // namespace quelvarn::test
