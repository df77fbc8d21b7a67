/*
 * Tests the GGUF header reader from raw bytes. GgufWriter builds each header, and the fixture
 * writes it to a numbered file in a temporary directory. read_gguf_facts reads the metadata
 * entries into GgufFacts, reports malformed or implausible headers as errors with exact kinds and
 * texts, and records the first repeated key rather than failing on it. read_gguf_layout also reads
 * the tensor table. A file cut inside the table is an error, while any other fault the runtime
 * would refuse is kept in table_problem, and the place where tensor data must end is reported only
 * when the table is sound. Several tests write sparse files so that size bounds can be reached
 * without writing their bytes.
 */
#include <models/gguf_reader.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <models/cache_geometry.h>
#include <test_support/gguf_writer.h>
#include <test_support/temp_dir.h>

using namespace quelvarn;
using namespace quelvarn::models;
using test::gguf_string;
using test::GgufType;
using test::GgufWriter;
using test::le;

namespace {

// Numeric value-type tags, used where a test writes an entry's type or an array's element type as
// raw bytes.
constexpr auto kString = std::uint32_t(GgufType::String);
constexpr auto kFloat32 = std::uint32_t(GgufType::Float32);

// Each test gets its own temporary directory. m_count numbers the files f0.gguf, f1.gguf and so
// on, so the cases in one test never overwrite each other's files.
class GgufReaderTest : public ::testing::Test {
protected:
    std::filesystem::path file(std::string_view bytes) {
        // The name comes from the counter alone, so the bytes written never affect it.
        auto path = m_dir / ("f" + std::to_string(m_count++) + ".gguf");
        test::write_binary_file(path, bytes);
        return path;
    }

    GgufFacts facts(GgufWriter const& writer) {
        // Writes only writer.header(), with no tensor data, so this checks metadata alone.
        auto read = read_gguf_facts(file(writer.header()));
        // EXPECT rather than ASSERT: a failed read is logged, the test goes on, and a default
        // GgufFacts is returned, so the field checks that follow then fail against default values.
        EXPECT_TRUE(is_ok(read));
        return read.value_or(GgufFacts{});
    }

    test::TempDir m_dir;
    int m_count = 0;
};

std::string without_last(std::string bytes, std::size_t count) {
    // Callers keep count within the string's size, so the result is the bytes with exactly count
    // trailing bytes removed.
    return bytes.substr(0, bytes.size() - count);
}

GgufWriter llama() {
    // Sets the architecture to "llama", so keys prefixed "llama." are read into the architecture
    // fields.
    return std::move(GgufWriter().text("general.architecture", "llama"));
}

} // namespace

TEST_F(GgufReaderTest, ErrorsHaveTheirTexts) {
    // A header that declares one metadata entry but holds none, so a case can append that entry's
    // bytes by hand.
    auto one_entry = [] { return std::move(GgufWriter().entry_count(1)); };

    struct Case {
        std::string name;
        std::string bytes;
        core::ErrorKind kind;
        std::string text; // "{path}" stands for the file's path
    };
    using enum core::ErrorKind;
    // Each case must fail with this kind and this exact text. The fixed header is magic 4 bytes,
    // version 4, tensor count 8 and entry count 8, so cutting at 12 bytes ends inside the tensor
    // count. A u32 entry keyed "key" ends with an 8-byte length, 3 key bytes, a 4-byte type and a
    // 4-byte value. Dropping 9 bytes cuts the key (string text), and dropping 5 cuts the type
    // (header text). Strings and arrays are limited to 1048576, so 1048577 is refused. Keys under
    // "tokenizer.ggml." are passed over, yet they are still bounded, type-checked and required to
    // lie within the file.
    Case const cases[] = {
        {"three bytes", "GGU", InvalidInput, "file is too small to be GGUF"},
        {"magic only", "GGUF", InvalidInput, "truncated GGUF header"},
        {"other magic", GgufWriter().magic("GGML").header(), InvalidInput, "{path} is not a GGUF model file"},
        {"version 1", GgufWriter(1).header(), Unsupported, "GGUF version 1 is not supported"},
        {"version 4", GgufWriter(4).header(), Unsupported, "GGUF version 4 is not supported"},
        {"version 0", GgufWriter(0).header(), Unsupported, "GGUF version 0 is not supported"},
        // A big-endian version 3 (and 2) read little-endian.
        {"big-endian 3", GgufWriter(0x03000000).header(), Unsupported, "big-endian GGUF files are not supported"},
        {"big-endian 2", GgufWriter(0x02000000).header(), Unsupported, "big-endian GGUF files are not supported"},
        {"no tensor count", GgufWriter().header().substr(0, 12), InvalidInput, "truncated GGUF header"},
        {"too many entries", GgufWriter().entry_count(100001).header(), InvalidInput,
         "GGUF header declares 100001 metadata entries"},
        {"entries missing", GgufWriter().entry_count(100000).header(), InvalidInput, "truncated GGUF header"},
        {"long key", one_entry().header() + le(std::uint64_t(1048577)), InvalidInput,
         "GGUF metadata string is implausibly long"},
        {"key cut", without_last(GgufWriter().u32("key", 1).header(), 9), InvalidInput, "truncated GGUF string"},
        {"type cut", without_last(GgufWriter().u32("key", 1).header(), 5), InvalidInput, "truncated GGUF header"},
        {"text cut", without_last(GgufWriter().text("k", "hello").header(), 2), InvalidInput, "truncated GGUF string"},
        {"long text", one_entry().header() + gguf_string("k") + le(kString) + le(std::uint64_t(1048577)), InvalidInput,
         "GGUF metadata string is implausibly long"},
        {"u8 cut", without_last(GgufWriter().u8("k", 1).header(), 1), InvalidInput, "truncated GGUF value"},
        {"i16 cut", without_last(GgufWriter().i16("k", 1).header(), 1), InvalidInput, "truncated GGUF value"},
        {"u32 cut", without_last(GgufWriter().u32("k", 1).header(), 1), InvalidInput, "truncated GGUF header"},
        {"f64 cut", without_last(GgufWriter().f64("k", 1).header(), 3), InvalidInput, "truncated GGUF header"},
        {"flags cut", without_last(GgufWriter().bools("k", {true, false}).header(), 1), InvalidInput,
         "truncated GGUF value"},
        {"array count cut", without_last(GgufWriter().u32s("k", {}).header(), 1), InvalidInput,
         "truncated GGUF header"},
        {"long array", GgufWriter().array("k", kFloat32, 1048577, "").header(), InvalidInput,
         "GGUF metadata array is implausibly long"},
        {"long skipped array", GgufWriter().array("tokenizer.ggml.x", kFloat32, 1048577, "").header(), InvalidInput,
         "GGUF metadata array is implausibly long"},
        {"type 13", GgufWriter().raw("k", 13, "").header(), Unsupported, "GGUF value type 13 is not supported"},
        {"skipped type 13", GgufWriter().raw("tokenizer.ggml.x", 13, "").header(), Unsupported,
         "GGUF value type 13 is not supported"},
        {"nested array", GgufWriter().array("k", 9, 1, le(kFloat32) + le(std::uint64_t(0))).header(), Unsupported,
         "GGUF array of type 9 is not supported"},
        {"skipped nested array", GgufWriter().array("tokenizer.ggml.merges", 9, 0, "").header(), Unsupported,
         "GGUF array of type 9 is not supported"},
        {"array of type 13", GgufWriter().array("k", 13, 0, "").header(), Unsupported,
         "GGUF array of type 13 is not supported"},
        {"2 MiB token",
         GgufWriter()
             .array("tokenizer.ggml.tokens", kString, 3, gguf_string("a") + le(std::uint64_t(2 * 1048576)))
             .header(),
         InvalidInput, "GGUF metadata string is implausibly long"},
        {"skipped past the end, then more",
         GgufWriter().array("tokenizer.ggml.scores", kFloat32, 10, "").u32("after", 1).header(), InvalidInput,
         "truncated GGUF header"},
        // The last value, passed by seeking, must still be in the file.
        {"last table skipped past the end", GgufWriter().array("tokenizer.ggml.scores", kFloat32, 10, "").header(),
         InvalidInput, "truncated GGUF header"},
        {"last byte skipped past the end", without_last(GgufWriter().u8("tokenizer.ggml.add_bos", 1).header(), 1),
         InvalidInput, "truncated GGUF value"},
        {"last text skipped past the end", without_last(GgufWriter().text("tokenizer.ggml.pre", "llama").header(), 2),
         InvalidInput, "truncated GGUF string"},
        {"last strings skipped past the end",
         without_last(GgufWriter().strings("tokenizer.ggml.tokens", {"a", "bcd"}).header(), 1), InvalidInput,
         "truncated GGUF string"},
    };
    // SCOPED_TRACE puts the case name on every failure inside the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = file(c.bytes);
        auto read = read_gguf_facts(path);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, c.kind);
        auto want = c.text;
        // Six is the length of "{path}". It is replaced by this case's file path, because each
        // case writes a differently numbered file.
        if (auto at = want.find("{path}"); at != std::string::npos)
            want.replace(at, 6, path.string());
        EXPECT_EQ(read.error().text, want);
    }
    // A missing file gives an Io error whose text starts with "cannot open <path>: ". The reason
    // that follows is left unchecked.
    auto absent = read_gguf_facts(m_dir / "absent.gguf");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, core::ErrorKind::Io);
    EXPECT_TRUE(absent.error().text.starts_with("cannot open " + (m_dir / "absent.gguf").string() + ": "));
}

TEST_F(GgufReaderTest, EntriesMustStartWithin32MiB) {
    // Entries of 4 MiB skipped tables; the tables are holes in a sparse file, so the test writes little.
    auto write_entries = [&](std::string_view name, int count) {
        // Entry count + 1: after the skipped tables comes one more entry, "late", whose start
        // position is what the bound checks.
        auto path = m_dir / name;
        std::ofstream out(path, std::ios::binary);
        out << GgufWriter().entry_count(std::uint64_t(count) + 1).header();
        for (int index = 0; index < count; ++index) {
            GgufWriter entry;
            // A float32 array of 1048576 elements declares 4 MiB of values, none of which the
            // writer supplies.
            entry.array("tokenizer.ggml.t" + std::to_string(index), kFloat32, 1048576, "");
            // Drops the fixed 24-byte header (magic 4, version 4, tensor count 8, entry count 8),
            // leaving only this entry's key, type, element type and count.
            auto bytes = entry.header().substr(24); // the entry alone
            out << bytes;
            // Moves the write position over the array's 4 MiB payload. The gap stays a hole, so
            // the file grows without those bytes being written.
            out.seekp(4 * 1048576, std::ios::cur);
        }
        auto last = GgufWriter().u32("late", 1).header().substr(24);
        out << last;
        return path;
    };
    // Eight tables put the last entry just past 32 MiB; seven keep it inside.
    auto far = read_gguf_facts(write_entries("far.gguf", 8));
    ASSERT_FALSE(far.has_value());
    // Compared as a whole CoreError, so both the kind (invalid input) and the exact text must
    // match.
    EXPECT_EQ(far.error(), core::CoreError::invalid_input("GGUF metadata header is implausibly large"));
    EXPECT_TRUE(is_ok(read_gguf_facts(write_entries("near.gguf", 7))));
}

TEST_F(GgufReaderTest, EdgesThatStillRead) {
    // Exactly 100,000 declared entries are allowed (they are all here, each a small skipped tokenizer value).
    GgufWriter many;
    // 100000 entries, the most allowed, since 100001 is refused above. Each is a one-byte
    // tokenizer value, so the header stays small.
    for (int index = 0; index < 100000; ++index)
        many.u8("tokenizer.ggml.k" + std::to_string(index), 1);
    EXPECT_TRUE(is_ok(read_gguf_facts(file(many.header()))));
    // Versions 2 and 3 read alike.
    EXPECT_EQ(facts(llama().version(2).u32("llama.block_count", 3)), facts(llama().u32("llama.block_count", 3)));
}

// llama.cpp refuses a header that repeats a key (also a skipped tokenizer key), comparing the key's bytes.
TEST_F(GgufReaderTest, TheFirstRepeatedKeyIsNamed) {
    // duplicate is the expected duplicate_key, or nullopt when no key repeats. A repeat does not
    // fail the read, because facts() expects success.
    struct Case {
        std::string name;
        GgufWriter writer;
        std::optional<std::string> duplicate;
    };
    // In "first of two" the keys come in the order b, a, a, b, so a is the first key met again and
    // is named even though b was written first. "architecture" counts because llama() already
    // wrote general.architecture. The last case uses two keys whose bytes differ but which are
    // both invalid UTF-8. Keys are compared as bytes, so no duplicate is found.
    Case const cases[] = {
        {"none", llama().u32("llama.block_count", 1), std::nullopt},
        {"repeated", llama().u32("llama.block_count", 1).u32("llama.block_count", 2), "llama.block_count"},
        {"first of two", llama().u8("b", 1).u8("a", 1).u8("a", 2).u8("b", 2), "a"},
        {"skipped tokenizer table", llama().u8("tokenizer.ggml.x", 1).f32s("tokenizer.ggml.x", {1.0f}),
         "tokenizer.ggml.x"},
        {"architecture", llama().text("general.architecture", "qwen2"), "general.architecture"},
        {"bytes differ though both read as U+FFFD", llama().u8("k\xff", 1).u8("k\xfe", 1), std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(facts(c.writer).duplicate_key, c.duplicate);
    }
    // A repeated 300-byte key is named by its first 200 bytes followed by "…", which keeps the
    // recorded name bounded.
    auto long_key = std::string(300, 'k');
    auto named = facts(llama().u8(long_key, 1).u8(long_key, 2)).duplicate_key;
    EXPECT_EQ(named, std::string(200, 'k') + "…");
}

TEST_F(GgufReaderTest, TokenizerTablesArePassedWhateverTheirSize) {
    // 150000 entries each for tokens, scores and token types. These tables are passed over, so
    // their size must not stop the read.
    std::vector<std::string> tokens(150000);
    for (std::size_t index = 0; index < tokens.size(); ++index)
        tokens[index] = "token" + std::to_string(index);
    auto read = facts(llama()
                          .strings("tokenizer.ggml.tokens", tokens)
                          .f32s("tokenizer.ggml.scores", std::vector<float>(150000, 0.5f))
                          .i32s("tokenizer.ggml.token_type", std::vector<std::int32_t>(150000, 1))
                          .text("tokenizer.chat_template", "{{ messages }}")
                          .u32("llama.block_count", 7));
    // Entries after the large tables are still read, and tokenizer.chat_template is kept because
    // it is not under "tokenizer.ggml.".
    EXPECT_EQ(read.block_count, 7u);
    EXPECT_EQ(read.chat_template, "{{ messages }}");
    // vocab_size stays unset even though a token table is present, so it is not counted from the
    // tokens.
    EXPECT_FALSE(read.vocab_size.has_value());
}

TEST_F(GgufReaderTest, FieldsTakeOnlyValuesThatFit) {
    struct Case {
        std::string name;
        GgufWriter writer;
        std::optional<std::uint32_t> block_count;
    };
    // block_count takes integers that fit in 32 bits. One- and two-byte signed values are taken as
    // their unsigned bits: i8 -1 gives 255 and i16 -1 gives 65535. A negative i32, a u64 above
    // 4294967295, a negative i64, floats and text are refused, and a bool gives 1. The last entry
    // for a key decides, so a later non-number clears an earlier value. The architecture is
    // trimmed. If it is blank or not text, no prefixed key is read, not even ".block_count" or "
    // \t.block_count".
    Case const cases[] = {
        {"u8", llama().u8("llama.block_count", 200), 200},
        {"i8 0xFF", llama().i8("llama.block_count", -1), 255},
        {"u16", llama().u16("llama.block_count", 65535), 65535},
        {"i16 -1", llama().i16("llama.block_count", -1), 65535},
        {"u32", llama().u32("llama.block_count", 4294967295u), 4294967295u},
        {"i32", llama().i32("llama.block_count", 12), 12},
        {"i32 -1", llama().i32("llama.block_count", -1), std::nullopt},
        {"bool", llama().boolean("llama.block_count", true), 1},
        {"u64 fits", llama().u64("llama.block_count", 4294967295u), 4294967295u},
        {"u64 5e9", llama().u64("llama.block_count", 5000000000u), std::nullopt},
        {"i64 -5", llama().i64("llama.block_count", -5), std::nullopt},
        {"f32", llama().f32("llama.block_count", 3.0f), std::nullopt},
        {"text", llama().text("llama.block_count", "3"), std::nullopt},
        {"second wins", llama().u32("llama.block_count", 1).u32("llama.block_count", 2), 2},
        {"second wins across types", llama().text("llama.block_count", "x").u32("llama.block_count", 2), 2},
        {"later non-number wins", llama().u32("llama.block_count", 1).text("llama.block_count", "x"), std::nullopt},
        {"no architecture", GgufWriter().u32(".block_count", 3).u32("block_count", 3), std::nullopt},
        {"blank architecture",
         GgufWriter().text("general.architecture", " \t").u32(" \t.block_count", 3).u32(".block_count", 3),
         std::nullopt},
        {"architecture not text", GgufWriter().u32("general.architecture", 1).u32("1.block_count", 3), std::nullopt},
        {"trimmed architecture", GgufWriter().text("general.architecture", " llama\n").u32("llama.block_count", 3), 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(facts(c.writer).block_count, c.block_count);
    }
    auto blank = facts(
        GgufWriter().text("general.architecture", "  ").text("general.name", " Tiny ").u32("general.file_type", 15));
    // Whitespace only is trimmed to an empty architecture rather than left unset.
    EXPECT_EQ(blank.architecture, "");
    EXPECT_EQ(blank.name, "Tiny");
    EXPECT_EQ(blank.file_type, 15u);
}

TEST_F(GgufReaderTest, FloatsTextsAndLists) {
    struct FloatCase {
        std::string name;
        GgufWriter writer;
        std::optional<float> temp;
    };
    // Integers convert to a float, and an f64 is narrowed to float. Infinity, NaN, and 1e300
    // (which is beyond float range) give no value, as do a negative integer and text.
    FloatCase const floats[] = {
        {"integer 1", GgufWriter().u32("general.sampling.temp", 1), 1.0f},
        {"f32", GgufWriter().f32("general.sampling.temp", 0.7f), 0.7f},
        {"f64", GgufWriter().f64("general.sampling.temp", 0.25), 0.25f},
        {"f64 infinity", GgufWriter().f64("general.sampling.temp", INFINITY), std::nullopt},
        {"f32 nan", GgufWriter().f32("general.sampling.temp", NAN), std::nullopt},
        {"f64 1e300", GgufWriter().f64("general.sampling.temp", 1e300), std::nullopt},
        {"negative i32", GgufWriter().i32("general.sampling.temp", -1), std::nullopt},
        {"text", GgufWriter().text("general.sampling.temp", "1"), std::nullopt},
    };
    for (auto const& c : floats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(facts(c.writer).sampling_temp, c.temp);
    }

    std::vector<std::string> many(300, "en");
    std::vector<std::string> kept(256, "de");
    struct ListCase {
        std::string name;
        GgufWriter writer;
        std::vector<std::string> languages;
    };
    // A single string becomes a one-element list, untrimmed. Arrays keep empty strings. Up to 256
    // strings are kept, but 300 gives an empty list: an over-long list is dropped whole, not cut
    // to 256. A number gives an empty list.
    ListCase const lists[] = {
        {"one string, untrimmed", GgufWriter().text("general.languages", " en "), {" en "}},
        {"array", GgufWriter().strings("general.languages", {"en", "", "de"}), {"en", "", "de"}},
        {"256 kept", GgufWriter().strings("general.languages", kept), kept},
        {"300 skipped", GgufWriter().strings("general.languages", many), {}},
        {"number", GgufWriter().u32("general.languages", 1), {}},
    };
    for (auto const& c : lists) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(facts(c.writer).languages, c.languages);
    }

    // The boolean pattern is kept as given up to 4096 entries. At 5000 it is dropped whole and the
    // field is left empty.
    auto pattern = facts(llama().bools("llama.attention.sliding_window_pattern", {true, false, true}));
    EXPECT_EQ(pattern.sliding_window_pattern, (std::vector<bool>{true, false, true}));
    auto long_pattern = facts(llama().bools("llama.attention.sliding_window_pattern", std::vector<bool>(5000, true)));
    EXPECT_TRUE(long_pattern.sliding_window_pattern.empty());
    auto kept_pattern = facts(llama().bools("llama.attention.sliding_window_pattern", std::vector<bool>(4096, true)));
    EXPECT_EQ(kept_pattern.sliding_window_pattern.size(), 4096u);

    // The license is only spaces, so it stays unset. The organization is trimmed. The 0xFF byte in
    // the size label is not valid UTF-8, and it is replaced by U+FFFD, whose UTF-8 encoding is EF
    // BF BD. split.count stored as a u64 is still read, because 3 fits.
    auto texts = facts(GgufWriter()
                           .text("general.license", "  ")
                           .text("general.organization", " Org ")
                           .text("general.type", "mmproj")
                           .text("general.size_label", "bad \xFF utf8")
                           .u32("general.sampling.top_k", 40)
                           .u64("split.count", 3));
    EXPECT_FALSE(texts.license.has_value());
    EXPECT_EQ(texts.organization, "Org");
    EXPECT_EQ(texts.model_type, "mmproj");
    EXPECT_EQ(texts.size_label, "bad \xEF\xBF\xBD utf8");
    EXPECT_EQ(texts.sampling_top_k, 40u);
    EXPECT_EQ(texts.split_count, 3u);
}

TEST_F(GgufReaderTest, EveryArchitectureField) {
    // Each architecture key gets a distinct value from 1 to 19 in the same order as got below, so
    // a field read from the wrong key shows up as a wrong number.
    auto read = facts(GgufWriter()
                          .text("general.architecture", "arch")
                          .u32("arch.block_count", 1)
                          .u32("arch.attention.head_count", 2)
                          .u32("arch.attention.head_count_kv", 3)
                          .u32("arch.embedding_length", 4)
                          .u32("arch.attention.key_length", 5)
                          .u32("arch.attention.value_length", 6)
                          .u32("arch.context_length", 7)
                          .u32("arch.vocab_size", 8)
                          .u32("arch.full_attention_interval", 9)
                          .u32("arch.nextn_predict_layers", 10)
                          .u32("arch.attention.sliding_window", 11)
                          .u32("arch.attention.key_length_swa", 12)
                          .u32("arch.attention.value_length_swa", 13)
                          .u32("arch.attention.shared_kv_layers", 14)
                          .u32("arch.ssm.inner_size", 15)
                          .u32("arch.ssm.state_size", 16)
                          .u32("arch.ssm.conv_kernel", 17)
                          .u32("arch.ssm.group_count", 18)
                          .u32("arch.pooling_type", 19));
    std::optional<std::uint32_t> const got[] = {
        read.block_count,          read.head_count,       read.head_count_kv,
        read.embedding_length,     read.key_length,       read.value_length,
        read.context_length,       read.vocab_size,       read.full_attention_interval,
        read.nextn_predict_layers, read.sliding_window,   read.key_length_swa,
        read.value_length_swa,     read.shared_kv_layers, read.ssm_inner_size,
        read.ssm_state_size,       read.ssm_conv_kernel,  read.ssm_group_count,
        read.pooling_type,
    };
    // got[index] must equal index + 1; the streamed index names the field that failed.
    for (std::uint32_t index = 0; index < std::size(got); ++index)
        EXPECT_EQ(got[index], index + 1) << "field " << index;
}

TEST(GgufLabels, QuantizationLabels) {
    struct Case {
        std::optional<std::uint32_t> file_type;
        std::string_view label;
        Quantization quantization;
    };
    using enum Quantization;
    // Some file types have a label but map to Quantization Other. Numbers without a known label,
    // and an absent file type, give "unknown".
    Case const cases[] = {
        {0, "F32", Other},      {1, "F16", F16},      {2, "Q4_0", Other},     {4, "unknown", Other},
        {7, "Q8_0", Q80},       {10, "Q2_K", Q2K},    {12, "Q3_K_M", Q3KM},   {15, "Q4_K_M", Q4KM},
        {17, "Q5_K_M", Q5KM},   {18, "Q6_K", Q6K},    {30, "IQ4_XS", Other},  {32, "BF16", Other},
        {35, "unknown", Other}, {38, "MXFP4", Other}, {39, "unknown", Other}, {std::nullopt, "unknown", Other},
    };
    for (auto const& c : cases) {
        auto got = quantization_label(c.file_type);
        // 999 only labels an absent file type in the failure message.
        EXPECT_EQ(got.label, c.label) << c.file_type.value_or(999);
        EXPECT_EQ(got.quantization, c.quantization) << c.file_type.value_or(999);
    }
}

TEST(GgufLabels, FileKinds) {
    struct Case {
        std::string_view architecture;
        std::optional<std::string> model_type;
        std::optional<std::uint32_t> pooling_type;
        std::string_view file_name;
        ModelFileKind kind;
    };
    using enum ModelFileKind;
    // A model_type of "mmproj" makes a vision projector even when the architecture is an embedding
    // one. "mmproj" in the file name matches in any letter case. Architecture names are matched
    // case-sensitively, so "CLIP" and "BERT" fall back to chat models. A pooling_type of 0 makes a
    // llama file an embedding model, while a model_type of "model" changes nothing.
    Case const cases[] = {
        {"llama", std::nullopt, std::nullopt, "model.gguf", ChatModel},
        {"nomic-bert", "mmproj", std::nullopt, "x.gguf", VisionProjector},
        {"llama", std::nullopt, std::nullopt, "Model-MMPROJ-f16.gguf", VisionProjector},
        {"clip", std::nullopt, std::nullopt, "x.gguf", VisionProjector},
        {"CLIP", std::nullopt, std::nullopt, "x.gguf", ChatModel},
        {"nomic-bert", std::nullopt, std::nullopt, "x.gguf", EmbeddingModel},
        {"qwen3-embedding", std::nullopt, std::nullopt, "x.gguf", EmbeddingModel},
        {"BERT", std::nullopt, std::nullopt, "x.gguf", ChatModel},
        {"llama", std::nullopt, 0, "x.gguf", EmbeddingModel},
        {"llama", "model", std::nullopt, "x.gguf", ChatModel},
    };
    for (auto const& c : cases) {
        // A fresh GgufFacts for each case, with only the three fields that decide the kind set.
        GgufFacts facts;
        facts.architecture = c.architecture;
        facts.model_type = c.model_type;
        facts.pooling_type = c.pooling_type;
        EXPECT_EQ(model_file_kind(facts, c.file_name), c.kind) << c.architecture << " " << c.file_name;
    }
}

TEST_F(GgufReaderTest, WriterMakesAWholeTinyModel) {
    auto vocabulary = m_dir / "vocab.gguf";
    // A vocabulary file holding a tokenizer and a chat template of "old". The spec's template must
    // replace it in the built model.
    ASSERT_TRUE(is_ok(GgufWriter()
                          .text("general.architecture", "llama")
                          .text("tokenizer.ggml.model", "llama")
                          .strings("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>", "a", "b"})
                          .f32s("tokenizer.ggml.scores", {0, 0, 0, -1, -2})
                          .i32s("tokenizer.ggml.token_type", {2, 3, 3, 1, 1})
                          .u32("tokenizer.ggml.bos_token_id", 1)
                          .text("tokenizer.chat_template", "old")
                          .write(vocabulary)));
    test::TinyLlamaSpec spec;
    spec.vocabulary = vocabulary;
    spec.chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
    spec.weight_type = test::GgmlType::F16;
    auto model = test::tiny_llama_model(spec);
    ASSERT_TRUE(is_ok(model));
    auto path = m_dir / "tiny.gguf";
    ASSERT_TRUE(is_ok(model->write(path)));

    auto read = read_gguf_facts(path);
    ASSERT_TRUE(is_ok(read));
    EXPECT_EQ(read->architecture, "llama");
    EXPECT_EQ(read->block_count, 2u);
    EXPECT_EQ(read->vocab_size, 5u);
    EXPECT_EQ(read->chat_template, spec.chat_template);
    EXPECT_EQ(quantization_label(read->file_type).label, "F16");
    // The expected bytes per token rest on the layer count and dimensions that tiny_llama_model
    // writes.
    EXPECT_EQ(kv_bytes_per_token(*read), 2u * (32 + 32) * 2);

    auto entries = test::read_gguf_entries(path);
    ASSERT_TRUE(is_ok(entries));
    int copied = 0;
    for (auto const& entry : *entries)
        copied += entry.key.starts_with("tokenizer.ggml.");
    EXPECT_EQ(copied, 5);
    // Header, tensor table and data: 2 + 9 per layer tensors, the data aligned to 32 bytes.
    auto bytes = test::read_text_file(path);
    // The header, tensor table and data are all padded, so the file is a whole number of 32-byte
    // steps.
    EXPECT_EQ(bytes.size() % 32, 0u);
    // Its last tensor fills whole 32-byte steps, so its data needs the whole file.
    auto layout = read_gguf_layout(path);
    ASSERT_TRUE(is_ok(layout));
    EXPECT_EQ(layout->tensor_data_end, bytes.size());
    // Half-precision encodings: 1.0 is 0x3C00 and -2.5 is 0xC100. 65520 lies halfway between the
    // largest half, 65504, and 65536, and rounds to infinity (0x7C00). 5.96e-8 becomes the
    // smallest subnormal, 0x0001.
    EXPECT_EQ(test::float_to_half(1.0f), 0x3C00);
    EXPECT_EQ(test::float_to_half(-2.5f), 0xC100);
    EXPECT_EQ(test::float_to_half(65520.0f), 0x7C00);
    EXPECT_EQ(test::float_to_half(5.96e-8f), 0x0001);
}

namespace {

// The bytes a tensor's entry takes in the tensor table.
std::size_t table_entry_bytes(std::string_view name, std::size_t dims) {
    // Name length 8 bytes, then the name, dimension count 4, 8 per dimension, type 4 and offset 8.
    // For example "a" with one dimension takes 8 + 1 + 4 + 8 + 4 + 8 = 33 bytes.
    return 8 + name.size() + 4 + 8 * dims + 4 + 8;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    // For example round_up(12, 32) = 32, and round_up(64, 64) = 64. The alignment must be nonzero.
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

TEST_F(GgufReaderTest, TheTensorTableTellsWhereTheDataMustEnd) {
    // Two f32 tensors of 32 and 16 bytes: the second starts at 32, and the file pads it to 32 bytes.
    auto two = llama()
                   .tensor("a", {8}, test::GgmlType::F32, std::string(32, '\1'))
                   .tensor("b", {2, 2}, test::GgmlType::F32, std::string(16, '\2'));
    // Where the tensor table ends; the tensor data starts at this offset rounded up to the
    // alignment.
    auto const table_end = two.header().size() + table_entry_bytes("a", 1) + table_entry_bytes("b", 2);
    // A Q4_K row of 256 elements takes 144 bytes (the writer stores it as 512 bytes of "f16").
    auto quantised = llama().tensor("q", {256}, test::GgmlType(12), std::string(512, '\3'));
    auto const quantised_table_end = quantised.header().size() + table_entry_bytes("q", 1);
    // A file that declares general.alignment, with one 32-byte f32 tensor.
    auto stated = [](std::uint32_t alignment) {
        return std::move(
            llama().u32("general.alignment", alignment).tensor("a", {8}, test::GgmlType::F32, std::string(32, '\1')));
    };
    auto const stated_table_end = stated(64).header().size() + table_entry_bytes("a", 1);
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::uint64_t> want;
    };
    // The data end comes from the tensor table, not from the file size. Cutting the last 16 bytes
    // of padding, or 40 bytes that reach into the data, still gives the same end. For the
    // quantised tensor the end is 144 bytes past the aligned start, not the 512 bytes written. An
    // alignment of 48, or a tensor type the runtime refuses, gives no end.
    Case const cases[] = {
        {"no tensors", llama().header(), std::nullopt},
        {"two f32 tensors", two.bytes(), two.bytes().size() - 16},
        {"padding only cut", without_last(two.bytes(), 16), two.bytes().size() - 16},
        {"data cut", without_last(two.bytes(), 40), two.bytes().size() - 16},
        {"a quantised type", quantised.bytes(), round_up(quantised_table_end, 32) + 144},
        {"an alignment of 64", stated(64).bytes(), round_up(stated_table_end, 64) + 32},
        {"an alignment that is no power of two", stated(48).bytes(), std::nullopt},
        {"a type withdrawn from llama.cpp", llama().tensor("w", {8}, test::GgmlType(4), std::string(16, '\0')).bytes(),
         std::nullopt},
        {"a row that is not whole blocks", llama().tensor("r", {8}, test::GgmlType(2), std::string(16, '\0')).bytes(),
         std::nullopt},
    };
    // Data starts at the next multiple of 32 after the table. Tensor a fills 32 bytes, and b's 16
    // bytes are padded to 32, which makes 64.
    ASSERT_EQ(two.bytes().size(), round_up(table_end, 32) + 64);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_gguf_layout(file(c.bytes));
        // The layout read succeeds even when the file is cut inside the data.
        ASSERT_TRUE(is_ok(read));
        EXPECT_EQ(read->tensor_data_end, c.want);
        EXPECT_EQ(read->facts.architecture, "llama");
    }
}

TEST_F(GgufReaderTest, AFileCutInsideItsTensorTableIsIncomplete) {
    auto writer = llama().tensor("a", {8}, test::GgmlType::F32, std::string(32, '\1'));
    auto const header = writer.header().size();
    // Cuts at the header's end, 5 bytes into the only entry, and one byte short of that entry's
    // end.
    for (std::size_t kept : {header, header + 5, header + table_entry_bytes("a", 1) - 1}) {
        SCOPED_TRACE(kept);
        auto read = read_gguf_layout(file(writer.bytes().substr(0, kept)));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(),
                  core::CoreError::invalid_input("the file ends inside its tensor table: it is incomplete or damaged"));
        // The header alone still reads.
        EXPECT_TRUE(is_ok(read_gguf_facts(file(writer.bytes().substr(0, kept)))));
    }
}

namespace {

// A llama header declaring the given table entries, followed by them (and no data).
std::string with_table(GgufWriter writer, std::vector<std::string> const& entries) {
    // Sets the tensor count to match the entries given. No data follows, so these tests check only
    // the table.
    auto bytes = writer.tensor_count(entries.size()).header();
    for (auto const& entry : entries)
        bytes += entry;
    return bytes;
}

std::string entry(std::string_view name, std::vector<std::uint64_t> const& dims, std::uint32_t type,
                  std::uint64_t offset = 0) {
    // The offset defaults to 0, where the first tensor must start.
    return test::gguf_tensor_entry(name, dims, type, offset);
}

constexpr std::uint32_t kF32 = 0;
constexpr std::uint32_t kI8 = 24;
// Powers of two large enough that element counts, byte counts and their sums pass what 64 bits can
// count.
constexpr std::uint64_t kTwo62 = std::uint64_t(1) << 62;
constexpr std::uint64_t kTwo63 = std::uint64_t(1) << 63;

} // namespace

// Each thing llama.cpp refuses in a tensor table is named, with the tensor and the figures, and no
// place for the data is worked out; the table up to it must be whole.
TEST_F(GgufReaderTest, WhatTheServerRefusesInATensorTableIsAProblem) {
    using enum TensorTableFault;
    struct Case {
        std::string name;
        std::string bytes;
        TensorTableFault fault;
        std::string detail;
    };
    // Offsets must equal the running end of the tensors before: an f32 tensor of 8 elements ends
    // at 32, so b at 64 leaves a gap. With a of 16 elements ending at 64, b at 32 overlaps it. An
    // alignment must be a power of two stored as a u32, so a u64 or text 32 is refused. Shapes are
    // printed padded to four dimensions. For 2^32 × 2^31 the product is 2^63. In the last case
    // each size fits and so does their sum, 2^64 - 64, but that sum plus the data's start passes
    // 2^64.
    Case const cases[] = {
        {"five dimensions", with_table(llama(), {entry("a", {1, 1, 1, 1, 1}, kF32)}), Dimensions,
         "tensor 0 has 5 dimensions, and the inference runtime accepts at most 4"},
        {"a type past the table", with_table(llama(), {entry("a", {8}, 44)}), Type,
         "tensor 0 has the data type 44, which the inference runtime does not know"},
        {"a type read as negative", with_table(llama(), {entry("a", {8}, 0xFFFFFFFF)}), Type,
         "tensor 0 has the data type 4294967295, which the inference runtime does not know"},
        {"a withdrawn type", with_table(llama(), {entry("a", {8}, kF32), entry("b", {32}, 31, 32)}), Type,
         "tensor 1 has the data type 31, which the inference runtime no longer supports"},
        {"a row of partial blocks", with_table(llama(), {entry("q", {48}, 2)}), Row,
         "tensor 0 has rows of 48 elements, not a whole number of blocks of 32 for its data type 2"},
        {"a gap before a tensor", with_table(llama(), {entry("a", {8}, kF32), entry("b", {8}, kF32, 64)}), Offset,
         "tensor 1 starts at byte 64 of the tensor data, but the tensors before it end at byte 32"},
        {"overlapping tensors", with_table(llama(), {entry("a", {16}, kF32), entry("b", {8}, kF32, 32)}), Offset,
         "tensor 1 starts at byte 32 of the tensor data, but the tensors before it end at byte 64"},
        {"an unaligned first tensor", with_table(llama(), {entry("a", {8}, kF32, 4)}), Offset,
         "tensor 0 starts at byte 4 of the tensor data, but the tensors before it end at byte 0"},
        {"an alignment of 0", with_table(llama().u32("general.alignment", 0), {entry("a", {8}, kF32)}), Alignment,
         "the data alignment 0 is not a power of two"},
        {"an alignment of 3", with_table(llama().u32("general.alignment", 3), {entry("a", {8}, kF32)}), Alignment,
         "the data alignment 3 is not a power of two"},
        {"an alignment stored in 64 bits", with_table(llama().u64("general.alignment", 32), {entry("a", {8}, kF32)}),
         Alignment, "the data alignment is not stored as a 32-bit unsigned number"},
        {"an alignment as text", with_table(llama().text("general.alignment", "32"), {entry("a", {8}, kF32)}),
         Alignment, "the data alignment is not stored as a 32-bit unsigned number"},
        {"2^63 tensors", llama().tensor_count(kTwo63).header() + entry("a", {8}, kF32), Count,
         "the header declares 9223372036854775808 tensors, more than the file can hold"},
        {"a name of 64 bytes", with_table(llama(), {entry(std::string(64, 'n'), {8}, kF32)}), Name,
         "the name of tensor 0 is 64 bytes long, and the inference runtime accepts at most 63"},
        {"an absurd name length", with_table(llama(), {le(std::uint64_t(1) << 40)}), Name,
         "the name of tensor 0 is 1099511627776 bytes long, and the inference runtime accepts at most 63"},
        {"a name used twice",
         with_table(llama(), {entry("a", {8}, kF32), entry("b", {8}, kF32, 32), entry("a", {8}, kF32, 64)}),
         DuplicateName, "tensors 0 and 2 have the same name"},
        {"a dimension read as negative", with_table(llama(), {entry("a", {8, kTwo63}, kF32)}), Size,
         "tensor 0 has the shape 8 × 9223372036854775808 × 1 × 1, more elements than the inference runtime can "
         "count"},
        {"more elements than 64 bits count", with_table(llama(), {entry("a", {1ull << 32, 1ull << 31}, kF32)}), Size,
         "tensor 0 has the shape 4294967296 × 2147483648 × 1 × 1, more elements than the inference runtime can "
         "count"},
        {"more bytes than 64 bits count", with_table(llama(), {entry("a", {kTwo62}, 28)}), Size,
         "tensor 0 has more bytes than the inference runtime can count"},
        {"sizes that add up past 64 bits",
         with_table(llama(), {entry("a", {kTwo62}, kI8), entry("b", {kTwo62}, kI8, kTwo62),
                              entry("c", {kTwo62}, kI8, 2 * kTwo62), entry("d", {kTwo62}, kI8, 3 * kTwo62)}),
         Size, "the tensors' data adds up to more bytes than a file can hold"},
        {"an end past 64 bits",
         with_table(llama(), {entry("a", {kTwo63 - 32}, kI8), entry("b", {kTwo63 - 32}, kI8, kTwo63 - 32)}), Size,
         "the tensors' data adds up to more bytes than a file can hold"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_gguf_layout(file(c.bytes));
        ASSERT_TRUE(is_ok(read));
        // The read itself succeeds; the fault is kept as a problem with its exact detail, and no
        // data end is given.
        EXPECT_EQ(read->table_problem, (TensorTableProblem{c.fault, c.detail}));
        EXPECT_FALSE(read->tensor_data_end.has_value());
        EXPECT_EQ(read->facts.architecture, "llama");
    }
    // A problem found further on does not hide a file cut before it.
    auto const cut = with_table(llama(), {entry("a", {8}, kF32, 4), entry("b", {8}, kF32)});
    auto read = read_gguf_layout(file(cut.substr(0, cut.size() - 3)));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "the file ends inside its tensor table: it is incomplete or damaged");
}

// What the server loads stays accepted: every type it knows, one to four dimensions (none for a type of
// single-element blocks), any power of two as the alignment (up to 2^31), and tensors of no elements.
TEST_F(GgufReaderTest, EveryTypeShapeAndAlignmentTheServerTakesPasses) {
    // Elements per block for each type number. 0 marks a type that this test leaves out.
    constexpr std::uint32_t kBlockElements[] = {
        1,   1,   32, 32, 0, 0, 32, 32,  32, 32, 256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 32, 256,
        256, 256, 1,  1,  1, 1, 1,  256, 1,  0,  0,   0,   256, 256, 0,   0,   0,   32,  64,  128, 64, 1};
    int accepted = 0;
    for (std::uint32_t type = 0; type < std::size(kBlockElements); ++type) {
        auto const block = kBlockElements[type];
        // Types with one-element blocks also try zero dimensions. Each shape's first dimension is
        // two blocks and the others are 2, so rows are always whole blocks.
        for (std::size_t dims = block == 1 ? 0 : 1; block > 0 && dims <= 4; ++dims) {
            SCOPED_TRACE(fmt::format("type {}, {} dimensions", type, dims));
            std::vector<std::uint64_t> shape(dims, 2);
            if (dims > 0)
                shape[0] = block * 2;
            auto read =
                read_gguf_layout(file(with_table(llama(), {entry("empty", {0, 4}, type), entry("t", shape, type)})));
            ASSERT_TRUE(is_ok(read));
            EXPECT_EQ(read->table_problem, std::nullopt);
            EXPECT_TRUE(read->tensor_data_end.has_value());
            ++accepted;
        }
    }
    // 36 types have a nonzero block size and are tried with 1 to 4 dimensions. The 9 types with
    // one-element blocks add a zero-dimension shape.
    EXPECT_EQ(accepted, 36 * 4 + 9);
    for (std::uint32_t shift = 0; shift < 32; ++shift) {
        std::uint64_t const alignment = std::uint64_t(1) << shift;
        SCOPED_TRACE(alignment);
        auto const bytes = with_table(llama().u32("general.alignment", std::uint32_t(alignment)),
                                      {entry("a", {3}, kF32), entry("b", {5}, kF32, round_up(12, alignment))});
        auto read = read_gguf_layout(file(bytes));
        ASSERT_TRUE(is_ok(read));
        EXPECT_EQ(read->table_problem, std::nullopt);
        // The data starts at the table's end rounded up, and b adds its offset plus 5 floats (20
        // bytes). With alignment 1 the end is the file size + 12 + 20.
        EXPECT_EQ(read->tensor_data_end, round_up(bytes.size(), alignment) + round_up(12, alignment) + 20);
    }
}

// A table is judged to its end: up to the bound it is read whole (here the zeros of a sparse file give
// every tensor the empty name, so the second repeats the first), past it the count alone refuses the
// file, whatever lies at its end (a fifth dimension in the last entry) and whether or not the file could
// hold it.
TEST_F(GgufReaderTest, ATableIsReadToItsEndOrRefusedForItsCount) {
    using enum TensorTableFault;
    struct Case {
        std::uint64_t count;
        // 24 bytes is the least entry: an empty name and no dimensions give 8 + 0 + 4 + 0 + 4 + 8.
        std::uint64_t room; // entries of the least size the file has room for
        TensorTableFault fault;
        std::string detail;
    };
    // At the limit the whole table is read, and the zero bytes give tensors 0 and 1 the same empty
    // name. One over the limit is refused for its count. The text says "more than the file can
    // hold" when the file lacks room for that many least-size entries, and otherwise says that the
    // limit was passed.
    Case const cases[] = {
        {kGgufMaxTensors, kGgufMaxTensors, DuplicateName, "tensors 0 and 1 have the same name"},
        {kGgufMaxTensors + 1, kGgufMaxTensors + 1, Count,
         "the header declares 1000001 tensors, more than any model has (at most 1000000 are accepted)"},
        {kGgufMaxTensors + 1, kGgufMaxTensors / 2, Count,
         "the header declares 1000001 tensors, more than the file can hold"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} tensors", c.count));
        auto const path = m_dir / fmt::format("table-{}-{}.gguf", c.count, c.room);
        auto const last = entry("last", {1, 1, 1, 1, 1}, kF32);
        // The header, then 24 × (room - 1) bytes left as a hole, then a last entry with five
        // dimensions. That entry is read only when the count is within the limit.
        test::write_sparse_file(path, llama().tensor_count(c.count).header(), 24 * (c.room - 1), last);
        auto read = read_gguf_layout(path);
        ASSERT_TRUE(is_ok(read));
        EXPECT_EQ(read->table_problem, (TensorTableProblem{c.fault, c.detail}));
        EXPECT_EQ(read->tensor_data_end, std::nullopt);
    }
}
