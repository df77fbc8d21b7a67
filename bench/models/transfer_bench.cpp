// Model files arriving on disk, against the command-line tools doing the same job in the same run:
// - a 1 GiB download from the loopback HTTPS stand-in with download_model_file (digest check included)
//   against `curl --cacert CA -o FILE URL` followed by `sync FILE`;
// - a 2 GiB import with import_gguf_file (one pass copying and hashing) against `cp`, `sync FILE` and
//   `openssl dgst -sha256` of the copy.
// Every file lives in one folder, so both sides write to the same disk. Run by hand, not by CTest.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <models/checksum.h>
#include <models/download.h>
#include <models/model_import.h>
#include <test_support/gguf_writer.h>
#include <test_support/https_stand_in.h>

#include <bench/commands.h>
#include <bench/random_file.h>
#include <bench/run_times.h>
#include <bench/scratch_folder.h>

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMib = 1 << 20;

fs::path bench_folder() {
    return bench::scratch_folder("transfer");
}

struct Served {
    std::unique_ptr<test::HttpsStandIn> stand_in;
    std::shared_ptr<models::HttpAgent const> agent;
    models::ModelDescriptor descriptor;
};

// Made on first use, dropped by main before the folder is removed.
std::unique_ptr<Served> g_served;

Served& served() {
    if (g_served)
        return *g_served;
    auto file = bench::random_file(bench_folder() / "download-source.bin", 1024 * kMib);
    g_served = std::make_unique<Served>();
    g_served->stand_in = std::move(*test::HttpsStandIn::start());
    g_served->stand_in->serve_file("/org/repo/resolve/main/bench.gguf", file);
    models::HttpAgentOptions options;
    options.extra_ca_file = g_served->stand_in->ca_file();
    g_served->agent = *models::HttpAgent::create(options);
    g_served->descriptor.id = "bench";
    g_served->descriptor.name = "bench";
    g_served->descriptor.download_url = g_served->stand_in->url("/org/repo/resolve/main/bench.gguf");
    g_served->descriptor.sha256 = *models::sha256_file(file);
    return *g_served;
}

void download_ours(benchmark::State& state) {
    auto& source = served();
    auto folder = bench_folder() / "ours";
    double transfer_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        std::atomic<bool> never{false};
        state.ResumeTiming();
        auto const started = Clock::now();
        auto result = models::download_model_file(
            source.agent, source.descriptor, folder, never, {}, [&](models::DownloadState const& reported) {
                if (std::holds_alternative<models::download_state::Verifying>(reported))
                    transfer_seconds += std::chrono::duration<double>(Clock::now() - started).count();
            });
        if (!result)
            state.SkipWithError(result.error().display().c_str());
    }
    state.counters["without_verification_ms"] =
        benchmark::Counter(transfer_seconds * 1000, benchmark::Counter::kAvgIterations);
}

void download_curl(benchmark::State& state) {
    auto& source = served();
    bench::download_with_curl(state, source.stand_in->ca_file(), *source.descriptor.download_url,
                              bench_folder() / "curl.bin");
}

fs::path import_source() {
    auto header = test::GgufWriter()
                      .text("general.architecture", "llama")
                      .text("tokenizer.chat_template", "{{ messages }}")
                      .header();
    return bench::random_file(bench_folder() / "bench-model.gguf", 2048 * kMib, header);
}

void import_ours(benchmark::State& state) {
    auto source = import_source();
    auto folder = bench_folder() / "imported";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::atomic<bool> never{false};
        state.ResumeTiming();
        auto result = models::import_gguf_file(
            folder, source, [](std::string_view) { return models::ArchitectureSupport::Yes; }, never, {},
            [](fs::path const&) { return std::optional<std::uint64_t>(); });
        if (!result)
            state.SkipWithError(result.error().display().c_str());
    }
}

void import_cp_sync_openssl(benchmark::State& state) {
    auto source = import_source();
    auto copy = bench_folder() / "cp-copy.gguf";
    auto command = "cp '" + source.string() + "' '" + copy.string() + "' && sync '" + copy.string() +
                   "' && openssl dgst -sha256 '" + copy.string() + "' >/dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(copy);
        state.ResumeTiming();
        if (!bench::run_or_skip(state, command))
            return;
    }
}

BENCHMARK(download_ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(download_curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(import_ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(import_cp_sync_openssl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quelvarn::bench::RunTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ms = [&](std::string const& name) { return reporter.real_ns[name + "/iterations:3/real_time"] / 1e6; };
    auto ours = ms("download_ours");
    auto curl = ms("download_curl");
    if (ours > 0 && curl > 0)
        std::printf("download 1 GiB: ours %.0f ms with verification (%.0f ms without), curl + sync %.0f ms; "
                    "ratio curl/ours %.2f (target >= 0.9)\n",
                    ours, reporter.counters["download_ours/iterations:3/real_time.without_verification_ms"], curl,
                    curl / ours);
    auto imported = ms("import_ours");
    auto peer = ms("import_cp_sync_openssl");
    if (imported > 0 && peer > 0)
        std::printf("import 2 GiB: ours %.0f ms, cp + sync + openssl dgst %.0f ms; ratio peer/ours %.2f (target > 1)\n",
                    imported, peer, peer / imported);
    g_served.reset();
    bench::remove_scratch_folder("transfer");
    return 0;
}
