// Model files arriving on disk, against the command-line tools doing the same job in the same run:
// - a 1 GiB download from the loopback HTTPS stand-in with download_model_file (digest check included)
//   against `curl --cacert CA -o FILE URL` followed by `sync FILE`;
// - a 2 GiB import with import_gguf_file (one pass copying and hashing) against `cp`, `sync FILE` and
//   `openssl dgst -sha256` of the copy.
// Every file lives in one folder, so both sides write to the same disk. The sides of a row run in
// alternating pairs and the row reports the median of the per-pair ratios. Targets: curl/ours at least
// 0.9 for the download, ours/peer at most 0.7 for the import. Run by hand or through scripts/bench:
//   models_transfer_bench [download pairs] [import pairs]      defaults: 3 and 5; 0 skips that row

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <models/checksum.h>
#include <models/download.h>
#include <models/model_import.h>
#include <test_support/gguf_writer.h>
#include <test_support/https_stand_in.h>
#include <test_support/stand_in_agent.h>

#include <bench/commands.h>
#include <bench/pairs.h>
#include <bench/random_file.h>
#include <bench/scratch_folder.h>

namespace {

namespace fs = std::filesystem;
using namespace quelvarn;

constexpr std::uint64_t kMib = 1 << 20;

fs::path bench_folder() {
    return bench::scratch_folder("transfer");
}

struct Served {
    std::unique_ptr<test::HttpsStandIn> stand_in;
    std::shared_ptr<net::HttpAgent const> agent;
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
    g_served->agent = *test::agent_trusting(*g_served->stand_in);
    g_served->descriptor.id = "bench";
    g_served->descriptor.name = "bench";
    g_served->descriptor.download_url = g_served->stand_in->url("/org/repo/resolve/main/bench.gguf");
    g_served->descriptor.sha256 = *models::sha256_file(file);
    return *g_served;
}

fs::path import_source() {
    auto header = test::GgufWriter()
                      .text("general.architecture", "llama")
                      .text("tokenizer.chat_template", "{{ messages }}")
                      .header();
    return bench::random_file(bench_folder() / "bench-model.gguf", 2048 * kMib, header);
}

bool download_row(int pairs) {
    auto& source = served();
    auto const folder = bench_folder() / "ours";
    auto const copy = bench_folder() / "curl.bin";
    bench::Side ours{[&] { fs::remove_all(folder); },
                     [&] {
                         std::atomic<bool> never{false};
                         auto result = models::download_model_file(source.agent, source.descriptor, folder, never, {},
                                                                   [](models::DownloadState const&) {});
                         if (!result)
                             std::printf("download failed: %s\n", result.error().display().c_str());
                         return result.has_value();
                     }};
    auto const theirs = bench::shell_side(
        bench::curl_download_command(source.stand_in->ca_file(), *source.descriptor.download_url, copy),
        [&] { fs::remove(copy); });
    bool const done = bench::compare_in_pairs("download 1 GiB with verification against curl + sync",
                                              "model download, speed of curl / ours", ours, theirs, pairs,
                                              bench::RatioKind::Speed, bench::Target::at_least(0.9));
    fs::remove_all(folder);
    fs::remove(copy);
    return done;
}

bool import_row(int pairs) {
    auto const source = import_source();
    auto const folder = bench_folder() / "imported";
    auto const copy = bench_folder() / "cp-copy.gguf";
    bench::Side ours{[&] {
                         fs::remove_all(folder);
                         fs::create_directories(folder);
                     },
                     [&] {
                         std::atomic<bool> never{false};
                         auto result = models::import_gguf_file(
                             folder, source, [](std::string_view) { return models::ArchitectureSupport::Yes; }, never,
                             {}, [](fs::path const&) { return std::optional<std::uint64_t>(); });
                         if (!result)
                             std::printf("import failed: %s\n", result.error().display().c_str());
                         return result.has_value();
                     }};
    auto const theirs =
        bench::shell_side("cp '" + source.string() + "' '" + copy.string() + "' && sync '" + copy.string() +
                              "' && openssl dgst -sha256 '" + copy.string() + "' >/dev/null",
                          [&] { fs::remove(copy); });
    bool const done = bench::compare_in_pairs("import 2 GiB against cp + sync + openssl dgst -sha256",
                                              "model import / cp + sync + openssl dgst", ours, theirs, pairs,
                                              bench::RatioKind::Time, bench::Target::at_most(0.7));
    fs::remove_all(folder);
    fs::remove(copy);
    return done;
}

} // namespace

int main(int argc, char** argv) {
    int const download_pairs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 3;
    int const import_pairs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;
    bool all = download_pairs == 0 || download_row(download_pairs);
    all = (import_pairs == 0 || import_row(import_pairs)) && all;
    g_served.reset();
    bench::remove_scratch_folder("transfer");
    return all ? 0 : 1;
}
