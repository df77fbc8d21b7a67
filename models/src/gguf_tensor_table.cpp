#include "gguf_tensor_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <expected>
#include <iterator>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include <core/numbers.h>

namespace quelvarn::models {

namespace {

using core::CoreError;
using core::Result;
using Fault = TensorTableFault;

struct Block {
    std::uint32_t elements; // 0: a type llama.cpp no longer supports
    std::uint32_t bytes;
};

// Indexed by llama.cpp's type number.
constexpr Block kBlocks[] = {
    {1, 4},     // 0 F32
    {1, 2},     // 1 F16
    {32, 18},   // 2 Q4_0
    {32, 20},   // 3 Q4_1
    {0, 0},     // 4 (withdrawn)
    {0, 0},     // 5 (withdrawn)
    {32, 22},   // 6 Q5_0
    {32, 24},   // 7 Q5_1
    {32, 34},   // 8 Q8_0
    {32, 36},   // 9 Q8_1
    {256, 84},  // 10 Q2_K
    {256, 110}, // 11 Q3_K
    {256, 144}, // 12 Q4_K
    {256, 176}, // 13 Q5_K
    {256, 210}, // 14 Q6_K
    {256, 292}, // 15 Q8_K
    {256, 66},  // 16 IQ2_XXS
    {256, 74},  // 17 IQ2_XS
    {256, 98},  // 18 IQ3_XXS
    {256, 50},  // 19 IQ1_S
    {32, 18},   // 20 IQ4_NL
    {256, 110}, // 21 IQ3_S
    {256, 82},  // 22 IQ2_S
    {256, 136}, // 23 IQ4_XS
    {1, 1},     // 24 I8
    {1, 2},     // 25 I16
    {1, 4},     // 26 I32
    {1, 8},     // 27 I64
    {1, 8},     // 28 F64
    {256, 56},  // 29 IQ1_M
    {1, 2},     // 30 BF16
    {0, 0},     // 31 (withdrawn)
    {0, 0},     // 32 (withdrawn)
    {0, 0},     // 33 (withdrawn)
    {256, 54},  // 34 TQ1_0
    {256, 66},  // 35 TQ2_0
    {0, 0},     // 36 (withdrawn)
    {0, 0},     // 37 (withdrawn)
    {0, 0},     // 38 (withdrawn)
    {32, 17},   // 39 MXFP4
    {64, 36},   // 40 NVFP4
    {128, 18},  // 41 Q1_0
    {64, 18},   // 42 Q2_0
    {1, 1},     // 43 F8_E4M3
};

constexpr std::uint32_t kGgufUint32 = 4;
// The least one entry of the table takes: name length, dimension count, type and offset.
constexpr std::uint64_t kLeastEntryBytes = 8 + 4 + 4 + 8;

// `value` rounded up to a power of two; the caller makes sure it does not wrap.
std::uint64_t padded(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

TensorTableProblem too_much_data() {
    return {TensorTableFault::Size, "the tensors' data adds up to more bytes than a file can hold"};
}

CoreError table_cut() {
    return CoreError::invalid_input("the file ends inside its tensor table: it is incomplete or damaged");
}

// "general.alignment", 32 when absent.
std::expected<std::uint64_t, TensorTableProblem> data_alignment(GgufMetadata const& metadata) {
    auto found = metadata.entries.find("general.alignment");
    if (found == metadata.entries.end())
        return kGgufDefaultAlignment;
    auto const* value = std::get_if<std::uint64_t>(&found->second);
    if (metadata.alignment_type != kGgufUint32 || !value)
        return std::unexpected(
            TensorTableProblem{Fault::Alignment, "the data alignment is not stored as a 32-bit unsigned number"});
    if (!std::has_single_bit(*value))
        return std::unexpected(
            TensorTableProblem{Fault::Alignment, fmt::format("the data alignment {} is not a power of two", *value)});
    return *value;
}

using Dims = std::array<std::uint64_t, kGgmlMaxDims>;

// The elements of a shape as llama.cpp counts them in 64-bit signed numbers; none when they do not fit
// (a dimension read as negative included).
std::optional<std::uint64_t> element_count(Dims const& dims) {
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (std::ranges::any_of(dims, [](std::uint64_t dim) { return dim > kMax; }))
        return std::nullopt;
    std::uint64_t elements = dims[0];
    for (std::size_t index = 1; index < dims.size(); ++index) {
        if (dims[index] > 1 && kMax / dims[index] < elements)
            return std::nullopt;
        elements *= dims[index];
    }
    return elements;
}

// Reads the entries one by one, as llama.cpp does, up to the first it refuses.
class TableReader {
public:
    TableReader(GgufStream& stream, std::uint64_t alignment)
        : m_stream(stream)
        , m_alignment(alignment) {}

    using Found = std::optional<TensorTableProblem>;

    // Entry `index`: its problem, if any.
    Result<Found> entry(std::uint64_t index) {
        auto const name_length = TRY(number<std::uint64_t>());
        if (name_length >= kGgmlMaxName)
            return refused(Fault::Name,
                           fmt::format("the name of tensor {} is {} bytes long, and the inference runtime accepts at "
                                       "most {}",
                                       index, name_length, kGgmlMaxName - 1));
        std::string name(static_cast<std::size_t>(name_length), '\0');
        if (!m_stream.read_exact(name.data(), name.size()))
            return core::fail(table_cut());
        if (auto [seen, added] = m_names.try_emplace(std::move(name), index); !added)
            return refused(Fault::DuplicateName,
                           fmt::format("tensors {} and {} have the same name", seen->second, index));
        auto const dim_count = TRY(number<std::uint32_t>());
        if (dim_count > kGgmlMaxDims)
            return refused(Fault::Dimensions,
                           fmt::format("tensor {} has {} dimensions, and the inference runtime accepts at most {}",
                                       index, dim_count, kGgmlMaxDims));
        Dims dims = {1, 1, 1, 1};
        for (std::uint32_t dim = 0; dim < dim_count; ++dim)
            dims[dim] = TRY(number<std::uint64_t>());
        auto const elements = element_count(dims);
        if (!elements)
            return refused(Fault::Size, fmt::format("tensor {} has the shape {} × {} × {} × {}, more elements than "
                                                    "the inference runtime can count",
                                                    index, dims[0], dims[1], dims[2], dims[3]));
        auto const type = TRY(number<std::uint32_t>());
        auto const bytes = data_bytes(index, type, dims[0], *elements);
        if (!bytes)
            return bytes.error();
        place(index, TRY(number<std::uint64_t>()), *bytes);
        return Found();
    }

    // llama.cpp tests where the data lies once the whole table is read.
    Found const& layout_problem() const { return m_layout_problem; }
    // The furthest end of a tensor's data, from the start of the data.
    std::uint64_t furthest() const { return m_furthest; }

private:
    template <typename T> Result<T> number() {
        T value;
        if (!m_stream.read_le(value))
            return core::fail(table_cut());
        return value;
    }

    static Result<Found> refused(Fault fault, std::string detail) {
        return Found(TensorTableProblem{fault, std::move(detail)});
    }

    // The bytes of a tensor's data, from its type's blocks.
    static std::expected<std::uint64_t, Found> data_bytes(std::uint64_t index, std::uint32_t type, std::uint64_t row,
                                                          std::uint64_t elements) {
        auto refuse = [](Fault fault, std::string detail) {
            return std::unexpected(Found(TensorTableProblem{fault, std::move(detail)}));
        };
        if (type >= std::size(kBlocks))
            return refuse(Fault::Type, fmt::format("tensor {} has the data type {}, which the inference runtime does "
                                                   "not know",
                                                   index, type));
        auto const block = kBlocks[type];
        if (block.elements == 0)
            return refuse(Fault::Type, fmt::format("tensor {} has the data type {}, which the inference runtime no "
                                                   "longer supports",
                                                   index, type));
        if (row % block.elements != 0)
            return refuse(Fault::Row, fmt::format("tensor {} has rows of {} elements, not a whole number of blocks of "
                                                  "{} for its data type {}",
                                                  index, row, block.elements, type));
        if (elements / block.elements > UINT64_MAX / block.bytes)
            return refuse(Fault::Size,
                          fmt::format("tensor {} has more bytes than the inference runtime can count", index));
        return elements / block.elements * block.bytes;
    }

    // Each tensor's data starts where the aligned sizes of those before it end.
    void place(std::uint64_t index, std::uint64_t offset, std::uint64_t bytes) {
        m_furthest = std::max(m_furthest, core::saturating_add(offset, bytes));
        if (m_layout_problem)
            return;
        if (offset != m_next_offset) {
            m_layout_problem = TensorTableProblem{
                Fault::Offset, fmt::format("tensor {} starts at byte {} of the tensor data, but the tensors before it "
                                           "end at byte {}",
                                           index, offset, m_next_offset)};
            return;
        }
        if (bytes > UINT64_MAX - (m_alignment - 1) || padded(bytes, m_alignment) > UINT64_MAX - m_next_offset) {
            m_layout_problem = too_much_data();
            return;
        }
        m_next_offset += padded(bytes, m_alignment);
    }

    GgufStream& m_stream;
    std::uint64_t m_alignment;
    std::unordered_map<std::string, std::uint64_t> m_names; // each name with the tensor that has it
    std::uint64_t m_next_offset = 0;
    std::uint64_t m_furthest = 0;
    Found m_layout_problem;
};

} // namespace

Result<TensorTable> read_tensor_table(GgufStream& stream, GgufMetadata const& metadata) {
    TensorTable table;
    auto const count = metadata.tensor_count;
    if (count == 0)
        return table;
    auto const alignment = data_alignment(metadata);
    if (!alignment) {
        table.problem = alignment.error();
        return table;
    }
    // A table is judged to its end or not at all: a count no model reaches is refused unread, since
    // reading it would take unbounded time and memory, and leaving it unread would pass what lies in it.
    if (count > kGgufMaxTensors) {
        auto const room = stream.remaining();
        table.problem = TensorTableProblem{
            Fault::Count,
            room && count > *room / kLeastEntryBytes
                ? fmt::format("the header declares {} tensors, more than the file can hold", count)
                : fmt::format("the header declares {} tensors, more than any model has (at most {} are accepted)",
                              count, kGgufMaxTensors)};
        return table;
    }
    TableReader reader(stream, *alignment);
    for (std::uint64_t index = 0; index < count; ++index)
        if (auto found = TRY(reader.entry(index))) {
            table.problem = std::move(found);
            return table;
        }
    if (reader.layout_problem()) {
        table.problem = reader.layout_problem();
        return table;
    }
    // The position lies inside the file, so padding it cannot wrap.
    auto const data_offset = padded(stream.position(), *alignment);
    if (reader.furthest() > UINT64_MAX - data_offset) {
        table.problem = too_much_data();
        return table;
    }
    table.data_end = data_offset + reader.furthest();
    return table;
}

} // namespace quelvarn::models
