// Writes seed inputs for the GGUF fuzz target into the folder given as the only argument.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <test_support/gguf_writer.h>

using quelvarn::test::GgufType;
using quelvarn::test::GgufWriter;

// Exits with 2 on wrong usage, 1 when the folder or a seed file cannot be made, and 0 after every
// seed is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gguf_fuzz_corpus FOLDER\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 1;
    }
    // Each pair becomes {name}.gguf in the folder, written in the order listed.
    std::vector<std::pair<std::string, GgufWriter>> seeds;

    // Two headers without keys: one from the default writer and one from a writer given 2 as its
    // argument.
    seeds.emplace_back("empty-v3", GgufWriter());
    seeds.emplace_back("empty-v2", GgufWriter(2));
    // One key per writer method, covering every scalar kind and several typed arrays, so each
    // value decoder of the reader gets an input.
    seeds.emplace_back("every-type", GgufWriter()
                                         .u8("u8", 1)
                                         .i8("i8", -1)
                                         .u16("u16", 2)
                                         .i16("i16", -2)
                                         .u32("u32", 3)
                                         .i32("i32", -3)
                                         .f32("f32", 0.5f)
                                         .boolean("bool", true)
                                         .text("string", "text")
                                         .u64("u64", 4)
                                         .i64("i64", -4)
                                         .f64("f64", 0.25)
                                         .bools("bools", {true, false})
                                         .strings("strings", {"a", "b"})
                                         .u32s("u32s", {1, 2, 3})
                                         .f32s("f32s", {1.0f}));
    // Keys under the "llama" prefix give block count, context length, embedding length and both
    // head counts. Next to them are tokenizer arrays, a chat template and general metadata.
    seeds.emplace_back("llama", GgufWriter()
                                    .text("general.architecture", "llama")
                                    .text("general.name", "Tiny")
                                    .u32("general.file_type", 15)
                                    .u32("llama.block_count", 32)
                                    .u32("llama.context_length", 4096)
                                    .u32("llama.embedding_length", 4096)
                                    .u32("llama.attention.head_count", 32)
                                    .u32("llama.attention.head_count_kv", 8)
                                    .strings("general.languages", {"en", "de"})
                                    .f32("general.sampling.temp", 0.7f)
                                    .strings("tokenizer.ggml.tokens", {"<s>", "</s>", "a", "b"})
                                    .f32s("tokenizer.ggml.scores", {0, 0, -1, -2})
                                    .i32s("tokenizer.ggml.token_type", {3, 3, 1, 1})
                                    .text("tokenizer.chat_template", "{{ messages }}"));
    // Gives the derivations sliding-window and recurrent layers to count, through the window
    // pattern, the full-attention interval and the ssm sizes. It also sets general.type and a
    // pooling type, which can affect the file-kind result.
    seeds.emplace_back("hybrid", GgufWriter()
                                     .text("general.architecture", "hybrid")
                                     .u32("hybrid.block_count", 48)
                                     .u32("hybrid.full_attention_interval", 4)
                                     .u32("hybrid.attention.key_length", 128)
                                     .u32("hybrid.attention.head_count_kv", 4)
                                     .u32("hybrid.attention.sliding_window", 4096)
                                     .bools("hybrid.attention.sliding_window_pattern", {true, true, false, true})
                                     .u32("hybrid.ssm.inner_size", 4096)
                                     .u32("hybrid.ssm.state_size", 128)
                                     .u32("hybrid.ssm.conv_kernel", 4)
                                     .u32("hybrid.ssm.group_count", 8)
                                     .text("general.type", "mmproj")
                                     .u32("hybrid.pooling_type", 1));
    // Holds an array whose element type is Array and whose count is 1. Its payload is written by
    // hand: a String type tag and then a 64-bit length of 0, so the single inner array is an empty
    // string array.
    seeds.emplace_back("nested", GgufWriter().array("tokenizer.ggml.merges", std::uint32_t(GgufType::Array), 1,
                                                    quelvarn::test::le(std::uint32_t(GgufType::String)) +
                                                        quelvarn::test::le(std::uint64_t(0))));
    // Data sizes match the shapes: 8 F32 values are 32 bytes, and 2×2 F16 values are 8 bytes.
    seeds.emplace_back("tensors", GgufWriter()
                                      .text("general.architecture", "llama")
                                      .u32("general.alignment", 64)
                                      .tensor("a", {8}, quelvarn::test::GgmlType::F32, std::string(32, '\1'))
                                      .tensor("b", {2, 2}, quelvarn::test::GgmlType::F16, std::string(8, '\2')));
    // Stops at the first failing write; files already written stay in the folder.
    for (auto const& [name, writer] : seeds)
        if (!writer.write(folder / (name + ".gguf"))) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    // A tensor table made by hand: a quantised row, a name used twice, a shape of four dimensions.
    using quelvarn::test::gguf_tensor_entry;
    // The header announces four tensors and is followed directly by the hand-made entries. Their
    // offsets are 0, 288, 320 and 352, and the last tensor has a zero-length dimension.
    quelvarn::test::write_binary_file(folder / "table.gguf",
                                      GgufWriter().text("general.architecture", "llama").tensor_count(4).header() +
                                          gguf_tensor_entry("q", {256, 2}, 12, 0) +
                                          gguf_tensor_entry("a", {3, 1, 1, 2}, 0, 288) +
                                          gguf_tensor_entry("a", {8}, 24, 320) + gguf_tensor_entry("z", {0}, 0, 352));
    return 0;
}
