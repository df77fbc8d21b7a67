/*
 * Parses the GGUF header of a regular file. open_gguf checks the file type and the magic bytes.
 * read_metadata checks the version and the counts and reads each key and value through
 * HeaderReader, and read_gguf_layout goes on to the tensor table on the same stream. HeaderReader
 * decodes little-endian numbers, strings and arrays, keeps what GgufValue can hold and seeks past
 * the rest. It fails on truncation and on lengths above the set limits. All reading is in file
 * order, so each call depends on where the previous one left the stream.
 */
#include <models/gguf_reader.h>

#include <algorithm>
#include <bit>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>

#include <fmt/format.h>

#include <core/numbers.h>
#include <core/text.h>

#include "gguf_metadata.h"
#include "gguf_stream.h"
#include "gguf_tensor_table.h"

namespace quelvarn::models {

namespace {

using core::CoreError;
using core::Result;

// These are the type codes as stored in the file, so the numbers must not change.
enum GgufType : std::uint32_t {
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

// Values under keys with this prefix are skipped rather than decoded, and they are stored as
// Other.
constexpr std::string_view kTokenizerPrefix = "tokenizer.ggml.";

CoreError truncated_header() {
    return CoreError::invalid_input("truncated GGUF header");
}

CoreError string_too_long() {
    return CoreError::invalid_input("GGUF metadata string is implausibly long");
}

// 0 for types that have no fixed size.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
    case Uint8:
    case Int8:
    case Bool:
        return 1;
    case Uint16:
    case Int16:
        return 2;
    case Uint32:
    case Int32:
    case Float32:
        return 4;
    case Uint64:
    case Int64:
    case Float64:
        return 8;
    default:
        return 0;
    }
}

// Holds a reference to the stream, which must outlive the reader. Each call advances the stream.
class HeaderReader {
public:
    using Status = core::Status;

    explicit HeaderReader(GgufStream& stream)
        : m_stream(stream) {}

    // Any short read becomes "truncated GGUF header".
    template <typename T> Result<T> number() {
        T value;
        if (!m_stream.read_le(value))
            return core::fail(truncated_header());
        return value;
    }

    // 1- and 2-byte values and boolean array elements have their own truncation text.
    template <typename T> Result<T> small_value() {
        T value;
        if (!m_stream.read_le(value))
            return core::fail(CoreError::invalid_input("truncated GGUF value"));
        return value;
    }

    Result<std::uint64_t> string_length() {
        auto length = TRY(number<std::uint64_t>());
        // The length is checked before anything is allocated, so a corrupt length cannot request a
        // huge buffer.
        if (length > kGgufMaxStringBytes)
            return core::fail(string_too_long());
        return length;
    }

    // The bytes as they stand, for keys.
    Result<std::string> raw_string() {
        auto length = TRY(string_length());
        std::string bytes(static_cast<std::size_t>(length), '\0');
        if (!m_stream.read_exact(bytes.data(), bytes.size()))
            return core::fail(CoreError::invalid_input("truncated GGUF string"));
        return bytes;
    }

    // Values pass through core::lossy_utf8, while keys use raw_string and keep their bytes.
    Result<std::string> string() { return core::lossy_utf8(TRY(raw_string())); }

    struct ArrayHeader {
        std::uint32_t element_type;
        std::uint64_t count;
    };

    Result<ArrayHeader> array_header() {
        auto element_type = TRY(number<std::uint32_t>());
        auto count = TRY(number<std::uint64_t>());
        // The count is checked before any reserve or skip is sized from it.
        if (count > kGgufMaxArrayElements)
            return core::fail(CoreError::invalid_input("GGUF metadata array is implausibly long"));
        return ArrayHeader{element_type, count};
    }

    // Integer types widen to uint64, and negative signed values become Other, so -1 is stored as
    // Other while 5 is stored as 5. Float32 is reinterpreted from its bits and widened to double.
    // Bool is stored as its byte value, and an unknown type code fails as unsupported.
    Result<GgufValue> value(std::uint32_t type) {
        switch (type) {
        case Uint8:
        case Int8:
        case Bool:
            return GgufValue(std::uint64_t(TRY(small_value<std::uint8_t>())));
        case Uint16:
        case Int16:
            return GgufValue(std::uint64_t(TRY(small_value<std::uint16_t>())));
        case Uint32:
            return GgufValue(std::uint64_t(TRY(number<std::uint32_t>())));
        case Int32:
            return signed_value(TRY(number<std::int32_t>()));
        case Float32:
            return GgufValue(double(std::bit_cast<float>(TRY(number<std::uint32_t>()))));
        case String:
            return GgufValue(TRY(string()));
        case Array:
            return array();
        case Uint64:
            return GgufValue(TRY(number<std::uint64_t>()));
        case Int64:
            return signed_value(TRY(number<std::int64_t>()));
        case Float64:
            return GgufValue(std::bit_cast<double>(TRY(number<std::uint64_t>())));
        default:
            return core::fail(CoreError::unsupported(fmt::format("GGUF value type {} is not supported", type)));
        }
    }

    // Moves past a value without decoding it: fixed types by their size, strings by their checked
    // length, and arrays element by element.
    Status skip_value(std::uint32_t type) {
        if (auto size = fixed_size(type))
            return seek(size, type);
        if (type == String)
            return seek(TRY(string_length()), String);
        if (type == Array)
            return skip_elements(TRY(array_header()));
        return core::fail(CoreError::unsupported(fmt::format("GGUF value type {} is not supported", type)));
    }

private:
    static GgufValue signed_value(std::int64_t number) {
        if (number < 0)
            return GgufValue(std::monostate{});
        return GgufValue(static_cast<std::uint64_t>(number));
    }

    // A value passed by seeking must still lie inside the file: a file cut inside its last one is cut.
    Status seek(std::uint64_t count, std::uint32_t type) {
        TRY_VOID(m_stream.skip(count));
        return within_file(type);
    }

    // Chooses the error text a decoding read of that type would have given: string, then 1- or
    // 2-byte value, then header. Skipped and decoded values therefore fail alike.
    Status within_file(std::uint32_t type) const {
        if (!m_stream.past_end())
            return {};
        if (type == String)
            return core::fail(CoreError::invalid_input("truncated GGUF string"));
        if (fixed_size(type) <= 2)
            return core::fail(CoreError::invalid_input("truncated GGUF value"));
        return core::fail(truncated_header());
    }

    // Bool arrays up to kGgufMaxKeptFlags and string arrays up to kGgufMaxKeptTexts are kept. Any
    // other array, including longer ones, is skipped and stored as Other.
    Result<GgufValue> array() {
        auto header = TRY(array_header());
        if (header.element_type == Bool && header.count <= kGgufMaxKeptFlags) {
            std::vector<bool> flags;
            flags.reserve(static_cast<std::size_t>(header.count));
            for (std::uint64_t index = 0; index < header.count; ++index)
                flags.push_back(TRY(small_value<std::uint8_t>()) != 0);
            return GgufValue(std::move(flags));
        }
        if (header.element_type == String && header.count <= kGgufMaxKeptTexts) {
            std::vector<std::string> texts;
            texts.reserve(static_cast<std::size_t>(header.count));
            for (std::uint64_t index = 0; index < header.count; ++index)
                texts.push_back(TRY(string()));
            return GgufValue(std::move(texts));
        }
        TRY_VOID(skip_elements(header));
        return GgufValue(std::monostate{});
    }

    // Fixed-size elements are passed in a single seek of size times count. Strings carry their own
    // length prefixes, so the stream walks them one by one.
    Status skip_elements(ArrayHeader header) {
        if (auto size = fixed_size(header.element_type))
            return seek(size * header.count, header.element_type);
        if (header.element_type == String) {
            switch (TRY(m_stream.skip_strings(header.count, kGgufMaxStringBytes))) {
            case GgufStream::StringRun::Passed:
                return within_file(String);
            case GgufStream::StringRun::Truncated:
                return core::fail(truncated_header());
            case GgufStream::StringRun::TooLong:
                return core::fail(string_too_long());
            }
        }
        // An array of arrays, or of an unknown element type, is refused as unsupported.
        return core::fail(
            CoreError::unsupported(fmt::format("GGUF array of type {} is not supported", header.element_type)));
    }

    GgufStream& m_stream;
};

Result<GgufStream> open_gguf(std::filesystem::path const& path) {
    // Not blocking, and only a regular file: a FIFO named .gguf would wait for a writer for ever.
    auto fd = core::open_fd(path, O_RDONLY | O_NONBLOCK);
    if (!fd)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", path.string(), fd.error().text)));
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0)
        return core::fail(CoreError::io(fmt::format("cannot open {}: {}", path.string(), core::last_os_error().text)));
    // A directory or device is refused here, before any byte is read.
    if (!S_ISREG(status.st_mode))
        return core::fail(CoreError::not_found(fmt::format("{} is not a file", path.string())));
    // The stream is given the fstat size, which past_end compares against after seeks.
    GgufStream stream(std::move(*fd), static_cast<std::uint64_t>(status.st_size));
    char magic[4];
    if (!stream.read_exact(magic, sizeof magic))
        return core::fail(CoreError::invalid_input("file is too small to be GGUF"));
    if (std::string_view(magic, sizeof magic) != "GGUF")
        return core::fail(CoreError::invalid_input(fmt::format("{} is not a GGUF model file", path.string())));
    return stream;
}

// The version is checked first, then the tensor and entry counts are read, then each entry follows
// in file order.
Result<GgufMetadata> read_metadata(HeaderReader& reader, GgufStream const& stream) {
    auto version = TRY(reader.number<std::uint32_t>());
    // Read little-endian, a big-endian file's small version lands in the high bytes (3 reads as
    // 50331648), which llama.cpp tests the same way.
    if (version != 0 && (version & 0xFFFF) == 0)
        return core::fail(CoreError::unsupported("big-endian GGUF files are not supported"));
    // Only versions 2 and 3 are accepted, after the big-endian test above.
    if (version != 2 && version != 3)
        return core::fail(CoreError::unsupported(fmt::format("GGUF version {} is not supported", version)));
    GgufMetadata metadata;
    metadata.tensor_count = TRY(reader.number<std::uint64_t>());
    auto entry_count = TRY(reader.number<std::uint64_t>());
    if (entry_count > kGgufMaxEntries)
        return core::fail(
            CoreError::invalid_input(fmt::format("GGUF header declares {} metadata entries", entry_count)));
    for (std::uint64_t index = 0; index < entry_count; ++index) {
        // The position is checked at the start of each entry, so a single entry may run past the
        // limit before the next check stops the loop.
        if (stream.position() > kGgufMaxHeaderBytes)
            return core::fail(CoreError::invalid_input("GGUF metadata header is implausibly large"));
        auto key = TRY(reader.raw_string());
        auto type = TRY(reader.number<std::uint32_t>());
        // The raw type code is recorded for every occurrence, so with a repeated key the last type
        // stays.
        if (key == "general.alignment")
            metadata.alignment_type = type;
        GgufValue value(std::monostate{});
        if (key.starts_with(kTokenizerPrefix))
            TRY_VOID(reader.skip_value(type));
        else
            value = TRY(reader.value(type));
        // llama.cpp refuses to load a file that repeats a key, so the first repeat is kept to be reported.
        auto [entry, inserted] = metadata.entries.insert_or_assign(std::move(key), std::move(value));
        // Only the first repeated key is kept, as an excerpt, even when several keys repeat.
        if (!inserted && !metadata.duplicate_key)
            metadata.duplicate_key = core::excerpt(core::lossy_utf8(entry->first));
    }
    return metadata;
}

} // namespace

// The same stream is passed on after the metadata, so the tensor table read starts where the
// metadata ended.
Result<GgufLayout> read_gguf_layout(std::filesystem::path const& path) {
    auto stream = TRY(open_gguf(path));
    HeaderReader reader(stream);
    auto metadata = TRY(read_metadata(reader, stream));
    auto table = TRY(read_tensor_table(stream, metadata));
    return GgufLayout{facts_from_metadata(metadata), metadata.tensor_count, table.data_end, std::move(table.problem)};
}

// Stops after the metadata and does not read the tensor table.
Result<GgufMetadata> read_gguf_metadata(std::filesystem::path const& path) {
    auto stream = TRY(open_gguf(path));
    HeaderReader reader(stream);
    return read_metadata(reader, stream);
}

Result<GgufFacts> read_gguf_facts(std::filesystem::path const& path) {
    auto metadata = TRY(read_gguf_metadata(path));
    return facts_from_metadata(metadata);
}

} // namespace quelvarn::models
