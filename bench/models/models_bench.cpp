// Prints the time to read the facts of a header with a 256k-entry vocabulary next to one with 32k (the
// reader passes tokenizer tables by seeking, so the two should cost about the same), and the time of
// sha256_file on a 1 GiB file (page cache warm) next to `openssl dgst -sha256` on the same file, in
// alternating pairs (target: speed ratio at least 0.9). openssl uses the processor's SHA
// instructions where it has them, as our digest does; coreutils' sha256sum does not.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include <bench/pairs.h>
#include <bench/run_times.h>
#include <bench/scratch_folder.h>
#include <models/checksum.h>
#include <models/gguf_reader.h>
#include <test_support/gguf_writer.h>

namespace {

namespace fs = std::filesystem;
using quelvarn::test::GgufWriter;

fs::path bench_folder() {
    return quelvarn::bench::scratch_folder("models");
}

// A chat-model header: tokens, scores, token types and merges, then the architecture facts.
fs::path header_with_vocabulary(std::size_t tokens) {
    auto path = bench_folder() / ("vocab-" + std::to_string(tokens) + ".gguf");
    if (fs::exists(path))
        return path;
    std::mt19937 random(7);
    std::vector<std::string> words(tokens), merges(tokens);
    for (std::size_t index = 0; index < tokens; ++index) {
        words[index] = std::string(2 + random() % 8, static_cast<char>('a' + random() % 26));
        merges[index] = words[index] + " " + words[index];
    }
    auto written = GgufWriter()
                       .text("general.architecture", "llama")
                       .text("general.name", "bench")
                       .text("tokenizer.ggml.model", "gpt2")
                       .strings("tokenizer.ggml.tokens", words)
                       .f32s("tokenizer.ggml.scores", std::vector<float>(tokens, 0.0f))
                       .i32s("tokenizer.ggml.token_type", std::vector<std::int32_t>(tokens, 1))
                       .strings("tokenizer.ggml.merges", merges)
                       .text("tokenizer.chat_template", "{{ messages }}")
                       .u32("llama.block_count", 32)
                       .u32("llama.context_length", 8192)
                       .write(path);
    if (!written)
        std::abort();
    return path;
}

fs::path gibibyte_file() {
    auto path = bench_folder() / "one-gib.bin";
    if (fs::exists(path))
        return path;
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(11);
    for (std::size_t index = 0; index < block.size(); index += 8) {
        auto value = random();
        std::memcpy(block.data() + index, &value, 8);
    }
    FILE* out = std::fopen(path.c_str(), "wb");
    for (int index = 0; index < 1024; ++index)
        std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
    return path;
}

void read_facts(benchmark::State& state) {
    auto path = header_with_vocabulary(static_cast<std::size_t>(state.range(0)));
    state.counters["header_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(quelvarn::models::read_gguf_facts(path));
}

BENCHMARK(read_facts)->Arg(32000)->Arg(256000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    quelvarn::bench::RunTimes reporter;
    quelvarn::bench::run_benchmarks(argc, argv, reporter);
    auto& times = reporter.real_ns;
    auto small = times["read_facts/32000/real_time"];
    auto large = times["read_facts/256000/real_time"];
    if (small > 0 && large > 0)
        std::printf("read_gguf_facts: 32k vocabulary %.0f us, 256k vocabulary %.0f us, ratio %.2f\n", small / 1000,
                    large / 1000, large / small);
    auto const file = gibibyte_file();
    quelvarn::bench::Side ours{{}, [&] { return quelvarn::models::sha256_file(file).has_value(); }};
    auto const theirs = quelvarn::bench::shell_side("openssl dgst -sha256 '" + file.string() + "' >/dev/null");
    bool const measured = quelvarn::bench::compare_in_pairs(
        "sha256_file on 1 GiB against openssl dgst -sha256", "sha256_file, speed of openssl dgst / ours", ours, theirs,
        5, quelvarn::bench::RatioKind::Speed, quelvarn::bench::Target::at_least(0.9));
    quelvarn::bench::remove_scratch_folder("models");
    return measured ? 0 : 1;
}
